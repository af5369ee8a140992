// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a message's header says of it, for records of a run and for the dates of its files.
struct TMessageFacts {
  std::string MessageId;  // without its angle brackets
  std::string From;       // the first address of From ("name@host"), or empty
  std::string Subject;    // decoded to UTF-8, folded onto one line
  // The Date field as seconds since 1970 (UTC), when it holds a usable date.
  std::optional<std::int64_t> Date;
  std::string DateText;  // that date in ISO 8601 with the sender's offset, when Date is set
};

// Reads the facts from a message's header (its first 256 KiB at most; a leading mbox
// "From " line is passed over). Fields that are missing or unusable stay empty.
TMessageFacts ReadMessageFacts(std::string_view message);

// Incremental SHA-256, for the records of a run and for telling files apart by content.
class TSha256 {
 public:
  TSha256();
  ~TSha256();
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;

  void Add(const char* bytes, std::size_t count);
  // The digest in lower-case hexadecimal; nothing can be added after.
  std::string Hex();

 private:
  void* FState;
};
