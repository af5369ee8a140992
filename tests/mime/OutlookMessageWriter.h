// SPDX-License-Identifier: MIT
// Outlook message files (.msg) written by the tests through libgsf's OLE2 writer.
#pragma once

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "OutlookTestSupport.h"

namespace tonbrix_outlook_test {

// A storage of the compound file: its streams and its storages, by name.
struct TStorage {
  std::vector<std::pair<std::string, std::string>> Streams;
  std::vector<std::pair<std::string, TStorage>> Storages;
};

inline void Write(GsfOutfile* parent, const TStorage& storage) {
  for (const auto& [name, bytes] : storage.Streams) {
    GsfOutput* stream = gsf_outfile_new_child(parent, name.c_str(), FALSE);
    gsf_output_write(stream, bytes.size(), reinterpret_cast<const guint8*>(bytes.data()));
    gsf_output_close(stream);
    g_object_unref(stream);
  }
  for (const auto& [name, child] : storage.Storages) {
    GsfOutput* folder = gsf_outfile_new_child(parent, name.c_str(), TRUE);
    Write(GSF_OUTFILE(folder), child);
    gsf_output_close(folder);
    g_object_unref(folder);
  }
}

inline std::string CompoundFile(const TStorage& root) {
  gsf_init();
  GsfOutput* sink = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(sink);
  Write(ole, root);
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  const std::string bytes(
      reinterpret_cast<const char*>(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink))),
      static_cast<std::size_t>(gsf_output_size(sink)));
  g_object_unref(sink);
  return bytes;
}

// A property stream: a header of headerSize bytes, then the fixed-size properties given (tag,
// value), 16 bytes each.
inline std::string PropertyStream(
    std::size_t headerSize, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& props) {
  std::string out(headerSize, '\0');
  for (const auto& [tag, value] : props) out += Le32(tag) + Le32(6) + Le32(value) + Le32(0);
  return out;
}

inline std::string AttachName(std::uint32_t number) {
  char name[40];
  std::snprintf(name, sizeof name, "__attach_version1.0_#%08X", number);
  return name;
}

// A message: its class and subject, the code page properties given, and attachments numbered
// from 0 in the order given.
inline TStorage Message(const std::vector<TStorage>& attachments,
                        const std::vector<std::pair<std::uint32_t, std::uint32_t>>& codePages = {},
                        bool embedded = false) {
  TStorage message;
  message.Streams = {{"__properties_version1.0", PropertyStream(embedded ? 24 : 32, codePages)},
                     {"__substg1.0_001A001F", Utf16("IPM.Note")},
                     {"__substg1.0_0037001F", Utf16("Songs")}};
  message.Storages.push_back({"__nameid_version1.0", TStorage{}});
  for (std::size_t i = 0; i < attachments.size(); ++i)
    message.Storages.push_back({AttachName(static_cast<std::uint32_t>(i)), attachments[i]});
  return message;
}

// An attachment of data by value, with the string property streams given ("3707001F", ...).
inline TStorage Attachment(const std::string& data,
                           const std::vector<std::pair<std::string, std::string>>& strings) {
  TStorage attachment;
  attachment.Streams = {{"__properties_version1.0", PropertyStream(8, {{0x37050003, 1}})},
                        {"__substg1.0_37010102", data}};
  for (const auto& [id, bytes] : strings)
    attachment.Streams.push_back({"__substg1.0_" + id, bytes});
  return attachment;
}

inline TStorage Embedded(const TStorage& message) {
  TStorage attachment;
  attachment.Streams = {{"__properties_version1.0", PropertyStream(8, {{0x37050003, 5}})},
                        {"__substg1.0_3001001F", Utf16("Forwarded")}};
  attachment.Storages = {{"__substg1.0_3701000D", message}};
  return attachment;
}

}  // namespace tonbrix_outlook_test
