// SPDX-License-Identifier: MIT
#include "PartJoiner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TOutcome = TPartJoiner::TOutcome;

struct TAdd {
  std::string Key;
  int Number;
  int Total;
};

struct TStep {
  TOutcome Outcome;
  std::vector<TPartJoiner::THandle> Pieces;
};

struct JoinCase {
  const char* Name;
  std::vector<TAdd> Adds;                 // each added under its index as handle, of 10 bytes
  std::vector<TStep> Steps;               // what each Add gives
  std::vector<std::vector<int>> Missing;  // Pending at the end, by key
  std::uint64_t HeldBytes;
  int MissingCount = 0;  // all files' together, listed or not
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.Name; }

class PartJoiner : public testing::TestWithParam<JoinCase> {};

}  // namespace

TEST_P(PartJoiner, SaysWhenAFileIsComplete) {
  TPartJoiner joiner;
  const JoinCase& c = GetParam();
  ASSERT_EQ(c.Adds.size(), c.Steps.size());
  for (std::size_t i = 0; i < c.Adds.size(); ++i) {
    SCOPED_TRACE("add " + std::to_string(i));
    const TPartJoiner::TResult result =
        joiner.Add(c.Adds[i].Key, c.Adds[i].Number, c.Adds[i].Total, i, 10);
    EXPECT_EQ(result.Outcome, c.Steps[i].Outcome) << result.Text;
    EXPECT_EQ(result.Pieces, c.Steps[i].Pieces);
    EXPECT_EQ(result.Text.empty(),
              result.Outcome == TOutcome::Held || result.Outcome == TOutcome::Complete);
  }
  std::vector<std::vector<int>> missing;
  int missingCount = 0;
  for (const TPartJoiner::TPending& pending : joiner.Pending()) {
    missing.push_back(pending.Missing);
    missingCount += pending.MissingCount;
  }
  EXPECT_EQ(missingCount, c.MissingCount);
  EXPECT_EQ(missing, c.Missing);
  EXPECT_EQ(joiner.HeldBytes(), c.HeldBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, PartJoiner,
    testing::ValuesIn(std::vector<JoinCase>{
        {"InOrder",
         {{"a", 1, 3}, {"a", 2, 3}, {"a", 3, 3}},
         {{TOutcome::Held, {}}, {TOutcome::Held, {}}, {TOutcome::Complete, {0, 1, 2}}},
         {},
         0},
        {"OutOfOrderTotalOnTheLastOnly",
         {{"a", 3, 3}, {"a", 1, 0}, {"a", 2, 0}},
         {{TOutcome::Held, {}}, {TOutcome::Held, {}}, {TOutcome::Complete, {1, 2, 0}}},
         {},
         0},
        {"TotalNeverSaid",
         {{"a", 1, 0}, {"a", 2, 0}},
         {{TOutcome::Held, {}}, {TOutcome::Held, {}}},
         {{}},
         20,
         0},
        {"MissingPiece",
         {{"a", 1, 3}, {"a", 3, 3}},
         {{TOutcome::Held, {}}, {TOutcome::Held, {}}},
         {{2}},
         20,
         1},
        {"DuplicatePiece",
         {{"a", 1, 2}, {"a", 1, 2}, {"a", 2, 2}},
         {{TOutcome::Held, {}}, {TOutcome::Duplicate, {0}}, {TOutcome::Complete, {0, 2}}},
         {},
         0},
        {"TotalThatLies",
         {{"a", 1, 3}, {"a", 2, 2}, {"a", 3, 3}},
         {{TOutcome::Held, {}}, {TOutcome::Conflict, {0}}, {TOutcome::Late, {}}},
         {},
         0},
        {"NumberPastTheTotal",
         {{"a", 4, 0}, {"a", 1, 3}},
         {{TOutcome::Held, {}}, {TOutcome::Conflict, {0}}},
         {},
         0},
        {"NumberBelowOne", {{"a", 0, 2}}, {{TOutcome::Conflict, {}}}, {}, 0},
        {"PieceAfterCompletion",
         {{"a", 1, 1}, {"a", 1, 1}},
         {{TOutcome::Complete, {0}}, {TOutcome::Late, {}}},
         {},
         0},
        {"TwoFilesInterleaved",
         {{"a", 2, 2}, {"b", 1, 2}, {"a", 1, 2}, {"c", 2, 3}},
         {{TOutcome::Held, {}},
          {TOutcome::Held, {}},
          {TOutcome::Complete, {2, 0}},
          {TOutcome::Held, {}}},
         {{2}, {1, 3}},
         20,
         3},
        {"HugeTotalListsTheFirstMissingOnly",
         {{"a", 3, 1000000000}},
         {{TOutcome::Held, {}}},
         {{1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
         10,
         999999999},
    }),
    [](const testing::TestParamInfo<JoinCase>& info) { return info.param.Name; });
