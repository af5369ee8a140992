// SPDX-License-Identifier: MIT
#include "PartJoiner.h"

#include <algorithm>
#include <utility>

#include "Messages.h"

TPartJoiner::TResult TPartJoiner::Release(const std::string& key, TOutcome outcome,
                                          std::string text) {
  TResult result;
  result.Outcome = outcome;
  result.Text = std::move(text);
  auto found = FFiles.find(key);
  if (found != FFiles.end()) {
    for (const auto& [number, piece] : found->second.Pieces) {
      result.Pieces.push_back(piece.first);
      FHeldBytes -= piece.second;
    }
    FFiles.erase(found);
  }
  FDone.insert(key);
  return result;
}

TPartJoiner::TResult TPartJoiner::Add(const std::string& key, int number, int total, THandle handle,
                                      std::uint64_t bytes) {
  if (FDone.count(key) != 0) {
    return {TOutcome::Late,
            {},
            Fill(_("piece {1} came after its file was done"), {std::to_string(number)})};
  }
  TFile& file = FFiles[key];
  if (total < 0 || (total > 0 && file.Total > 0 && total != file.Total)) {
    return Release(
        key, TOutcome::Conflict,
        Fill(_("piece {1} says {2} pieces, another said {3}"),
             {std::to_string(number), std::to_string(total), std::to_string(file.Total)}));
  }
  const int known = total > 0 ? total : file.Total;
  const int highest = file.Pieces.empty() ? 0 : file.Pieces.rbegin()->first;
  if (number < 1 || (known > 0 && (number > known || highest > known))) {
    return Release(
        key, TOutcome::Conflict,
        Fill(PluralText("piece {1} is past the {2} piece said",
                        "piece {1} is past the {2} pieces said", static_cast<unsigned long>(known)),
             {std::to_string(std::max(number, highest)), std::to_string(known)}));
  }
  if (file.Pieces.count(number) != 0) {
    return {TOutcome::Duplicate,
            {file.Pieces.at(number).first},
            Fill(_("piece {1} came twice"), {std::to_string(number)})};
  }
  file.Total = known;
  file.Pieces.emplace(number, std::make_pair(handle, bytes));
  FHeldBytes += bytes;
  if (file.Total > 0 && static_cast<int>(file.Pieces.size()) == file.Total) {
    TResult result = Release(key, TOutcome::Complete, std::string());
    return result;
  }
  return {TOutcome::Held, {}, std::string()};
}

std::vector<TPartJoiner::TPending> TPartJoiner::Pending() const {
  std::vector<TPending> pending;
  for (const auto& [key, file] : FFiles) {
    TPending one;
    one.Key = key;
    one.Total = file.Total;
    const int last = file.Total > 0 ? file.Total : file.Pieces.rbegin()->first;
    one.MissingCount = last - static_cast<int>(file.Pieces.size());
    int number = 1;
    for (const auto& [held, piece] : file.Pieces) {
      for (; number < held && static_cast<int>(one.Missing.size()) < kListedMissing; ++number) {
        one.Missing.push_back(number);
      }
      number = held + 1;
      one.Held.push_back(piece.first);
    }
    for (; number <= last && static_cast<int>(one.Missing.size()) < kListedMissing; ++number) {
      one.Missing.push_back(number);
    }
    pending.push_back(std::move(one));
  }
  return pending;
}
