// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "StoredAttachment.h"

namespace tonbrix_outlook_test {

using namespace std::string_literals;

inline std::string Le16(std::uint32_t value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
inline std::string Le32(std::uint32_t value) { return Le16(value & 0xFFFF) + Le16(value >> 16); }

// UTF-16LE of ASCII or of UTF-8 text, without a terminating null.
inline std::string Utf16(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    std::uint32_t point = c;
    std::size_t length = 1;
    if (c >= 0xF0)
      point = c & 0x07, length = 4;
    else if (c >= 0xE0)
      point = c & 0x0F, length = 3;
    else if (c >= 0xC0)
      point = c & 0x1F, length = 2;
    for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (utf8[i + k] & 0x3F);
    i += length;
    if (point >= 0x10000) {
      point -= 0x10000;
      out += Le16(0xD800 + (point >> 10)) + Le16(0xDC00 + (point & 0x3FF));
    } else {
      out += Le16(point);
    }
  }
  return out;
}

// Base64 on one line.
inline std::string Base64(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
    text += alphabet[(value >> 18) & 63];
    text += alphabet[(value >> 12) & 63];
    text += i + 1 < bytes.size() ? alphabet[(value >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? alphabet[value & 63] : '=';
  }
  return text;
}

// What a reader handed over, in order, and what it noted.
struct TRecorded {
  struct TItem {
    std::string Where, Name, MediaType, Data;
    bool operator==(const TItem&) const = default;
  };
  std::vector<TItem> Items;
  std::vector<std::string> Notes;
  TStoredAttachmentHandler OnAttachment() {
    return [this](const TStoredAttachment& a) {
      Items.push_back({a.Where, a.Name, a.MediaType, std::string(a.Data)});
    };
  }
  TStoreNoteHandler OnNote() {
    return [this](const std::string& text) { Notes.push_back(text); };
  }
};

inline std::ostream& operator<<(std::ostream& out, const TRecorded::TItem& item) {
  return out << "{" << item.Where << ", \"" << item.Name << "\", " << item.MediaType << ", "
             << item.Data.size() << " bytes}";
}

// The output of a shell command, and whether it exited with 0.
inline bool RunCommand(const std::string& command, std::string& output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  return ::pclose(pipe) == 0;
}

// A MAPI property as TNEF writes it: a variable-size value (a string, binary, an object) is
// one value with its length, padded to 4; a fixed one is given as its 4 or 8 bytes.
struct TProp {
  std::uint32_t Tag;
  std::string Value;
};

inline std::string Properties(const std::vector<TProp>& props) {
  std::string out = Le32(static_cast<std::uint32_t>(props.size()));
  for (const TProp& prop : props) {
    out += Le32(prop.Tag);
    const std::uint32_t type = prop.Tag & 0xFFFF;
    if (type == 0x001E || type == 0x001F || type == 0x0102 || type == 0x000D) {
      out += Le32(1) + Le32(static_cast<std::uint32_t>(prop.Value.size())) + prop.Value;
      out += std::string((4 - prop.Value.size() % 4) % 4, '\0');
    } else {
      out += prop.Value;
    }
  }
  return out;
}

class TTnefWriter {
 public:
  explicit TTnefWriter(std::uint32_t codePage = 1252) {
    FBytes = Le32(0x223E9F78) + Le16(0x0001);
    Attribute(1, 0x00089006, Le32(0x00010000));              // attTnefVersion
    Attribute(1, 0x00069007, Le32(codePage) + Le32(0));      // attOemCodepage
    Attribute(1, 0x00078008, "IPM.Microsoft Mail.Note\0"s);  // attMessageClass
  }
  // One attribute; checksumError changes its checksum.
  TTnefWriter& Attribute(std::uint8_t level, std::uint32_t id, const std::string& data,
                         std::uint32_t checksumError = 0) {
    std::uint32_t sum = 0;
    for (char c : data) sum += static_cast<unsigned char>(c);
    FBytes += static_cast<char>(level) + Le32(id) + Le32(static_cast<std::uint32_t>(data.size()));
    FBytes += data + Le16((sum + checksumError) & 0xFFFF);
    return *this;
  }
  // An attachment: attAttachRenddata, its title (unless empty), its data (unless empty), and
  // its MAPI properties (unless none).
  TTnefWriter& Attachment(const std::string& title, const std::string& data,
                          const std::vector<TProp>& props = {}) {
    Attribute(2, 0x00069002, Le16(1) + Le32(0xFFFFFFFF) + Le16(0) + Le16(0) + Le32(0));
    if (!title.empty()) Attribute(2, 0x00018010, title + '\0');
    if (!data.empty()) Attribute(2, 0x0006800F, data);
    if (!props.empty()) Attribute(2, 0x00069005, Properties(props));
    return *this;
  }
  TTnefWriter& Raw(const std::string& bytes) {
    FBytes += bytes;
    return *this;
  }
  std::string Bytes() const { return FBytes; }

 private:
  std::string FBytes;
};

}  // namespace tonbrix_outlook_test
