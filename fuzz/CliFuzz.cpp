// SPDX-License-Identifier: MIT
// tonbrix-extract's whole run on one mail into a fresh folder: nothing may be created
// outside the output folder, and the folder holds only plain files. When the mail's first
// byte says so, the mail is read a second time with every Base64 run decoded beside the
// reading, which must give the same files, the same messages and the same status.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "ExtractCommand.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh folder for every input, gone again afterwards (libFuzzer ends without
  // running exit handlers, so nothing is left for the end).
  std::string pattern = (fs::temp_directory_path() / "tonbrix-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = pattern;
  const fs::path mail = root / "mail.eml", out = root / "out";
  std::ofstream(mail, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  TExtractOptions options;
  // Both ways of reading, chosen by the mail's first byte.
  options.Classic = size > 0 && (data[0] & 1) != 0;
  options.Jobs = 1;
  options.OutputDir = out.string();
  options.Mails = {mail.string()};
  // A run's printed paths, messages, status and files (name and bytes).
  auto extract = [&](const TExtractOptions& how) {
    std::ostringstream printed, errors;
    const int status = RunExtract(how, -1, printed, errors);
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path() != mail && entry.path() != out) std::abort();
    }
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(out)) {
      if (!entry.is_regular_file() || entry.is_symlink()) std::abort();
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::remove_all(out);
    return std::make_tuple(status, printed.str(), errors.str(), files);
  };
  const auto usual = extract(options);
  if (size > 1 && (data[0] & 2) != 0) {
    TExtractOptions ahead = options;
    ahead.DecodeAheadFrom = 0;
    ahead.DecodeAheadRunMinimum = 1 + data[1] % 64;
    if (extract(ahead) != usual) std::abort();
  }
  fs::remove_all(root);
  return 0;
}
