// SPDX-License-Identifier: MIT
// Mails, mailboxes and archives written by real mail programs (tests/data/mailers/README.md
// tells which), each with the MIDI files it carries: the standard reading must write every
// one of them byte for byte, under its declared name, and nothing else.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "ExtractCommand.h"
#include "SafeFileName.h"
#include "TestSupport.h"

using tonbrix_test::DataFile;
using tonbrix_test::ReadFile;
using tonbrix_test::TTempDir;

namespace fs = std::filesystem;

namespace {

struct TExpectedFile {
  std::string Name;  // as declared, decoded; "-" when none is declared
  std::string Sha256;
};

struct RealMailCase {
  std::string Fixture;  // relative to tests/data
  std::vector<TExpectedFile> Files;
};

void PrintTo(const RealMailCase& c, std::ostream* os) { *os << c.Fixture; }

std::vector<RealMailCase> LoadCases() {
  std::ifstream table(DataFile("mailers/expected.tsv"));
  std::vector<RealMailCase> cases;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string fixture, name, sha;
    if (!std::getline(fields, fixture, '\t') || !std::getline(fields, name, '\t') ||
        !std::getline(fields, sha)) {
      continue;
    }
    if (cases.empty() || cases.back().Fixture != fixture) cases.push_back({fixture, {}});
    cases.back().Files.push_back({name, sha});
  }
  return cases;
}

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

std::string CaseName(const std::string& fixture) {
  std::string name;
  bool upper = true;
  for (char c : fixture) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

class RealMail : public testing::TestWithParam<RealMailCase> {};

}  // namespace

namespace {

// Extracts the case's fixture with options and checks what was written.
void ExpectEveryMidiFile(const RealMailCase& c, TExtractOptions options) {
  TTempDir dir;
  options.OutputDir = dir / "out";
  options.Mails = {DataFile(c.Fixture).string()};
  options.Recursive = true;
  options.Quiet = true;
  std::ostringstream out, err;
  // The broken archives hold MIDI members that cannot be read (encrypted, cut short): each is
  // a part found and not written, so the run fails, with every other file written.
  const int status = c.Fixture.find("broken") != std::string::npos ? 1 : 0;
  EXPECT_EQ(RunExtract(options, -1, out, err), status) << err.str();

  // What was written: sha256 -> the names it was written under.
  std::multimap<std::string, std::string> written;
  for (const auto& entry : fs::directory_iterator(dir.Path() / "out")) {
    written.emplace(Sha256(ReadFile(entry.path())), entry.path().filename().string());
  }
  for (const TExpectedFile& file : c.Files) {
    auto found = written.find(file.Sha256);
    if (found == written.end()) {
      ADD_FAILURE() << "missing: " << file.Name << " (" << file.Sha256 << ")";
      continue;
    }
    if (file.Name != "-") {
      // A name taken by an earlier part of the same fixture gets a number.
      const AnsiString safe = SafeFileName(file.Name);
      const std::string stem = safe.substr(0, safe.rfind('.'));
      EXPECT_TRUE(found->second == safe || found->second.starts_with(stem + "-"))
          << file.Name << " written as " << found->second;
    }
    written.erase(found);
  }
  for (const auto& [sha, name] : written) ADD_FAILURE() << "not a MIDI file of the mail: " << name;
}

}  // namespace

TEST_P(RealMail, GivesEveryMidiFileByteForByteUnderItsName) {
  ExpectEveryMidiFile(GetParam(), TExtractOptions());
}

// Every Base64 run of every mail file decoded beside the parse, as large mails are.
TEST_P(RealMail, GivesTheSameWhenDecodingBesideTheParse) {
  TExtractOptions options;
  options.DecodeAheadFrom = 0;
  options.DecodeAheadRunMinimum = 1;
  ExpectEveryMidiFile(GetParam(), options);
}

// The window's reading gives fewer of these files; whatever it gives, it gives alike when
// bodies are decoded beside the reading.
TEST_P(RealMail, ClassicReadingGivesTheSameWhenDecodingBesideIt) {
  TTempDir dir;
  auto extract = [&](const std::string& folder, bool ahead) {
    TExtractOptions options;
    options.Classic = true;
    options.OutputDir = dir / folder;
    options.Mails = {DataFile(GetParam().Fixture).string()};
    options.Recursive = true;
    options.Quiet = true;
    if (ahead) {
      options.DecodeAheadFrom = 0;
      options.DecodeAheadRunMinimum = 1;
    }
    std::ostringstream out, err;
    const int status = RunExtract(options, -1, out, err);
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.Path() / folder)) {
      files[entry.path().filename().string()] = ReadFile(entry.path());
    }
    return std::make_tuple(status, err.str(), files);
  };
  EXPECT_EQ(extract("ahead", true), extract("usual", false));
}

INSTANTIATE_TEST_SUITE_P(Programs, RealMail, testing::ValuesIn(LoadCases()),
                         [](const auto& info) { return CaseName(info.param.Fixture); });
