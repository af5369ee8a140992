// SPDX-License-Identifier: MIT
#include "Manifest.h"

#include <nlohmann/json.hpp>

namespace {

nlohmann::ordered_json TextOrNull(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

}  // namespace

void TManifest::Write(const TManifestRow& row) {
  nlohmann::ordered_json object;
  object["source"] = row.Source;
  object["message"] = row.Message;
  const TMessageFacts* facts = row.Facts;
  object["message_id"] = facts != nullptr ? TextOrNull(facts->MessageId) : nullptr;
  object["date"] = facts != nullptr ? TextOrNull(facts->DateText) : nullptr;
  object["from"] = facts != nullptr ? TextOrNull(facts->From) : nullptr;
  object["subject"] = facts != nullptr ? TextOrNull(facts->Subject) : nullptr;
  object["part"] = row.Part;
  object["name"] = TextOrNull(row.Name);
  object["type"] = TextOrNull(row.MediaType);
  object["bytes"] = row.Bytes;
  object["sha256"] = TextOrNull(row.Sha256);
  object["status"] = row.Status;
  object["path"] = TextOrNull(row.Path);
  object["reason"] = TextOrNull(row.Reason);
  if (row.Midi && row.Midi->Valid) {
    object["midi"] = {{"format", row.Midi->Format},
                      {"tracks", row.Midi->Tracks},
                      {"division", row.Midi->Division}};
    object["midi_error"] = nullptr;
  } else {
    object["midi"] = nullptr;
    object["midi_error"] = row.Midi ? TextOrNull(row.Midi->Error) : nullptr;
  }
  // Names and subjects are not always UTF-8 (a store's, an archive's): such bytes are
  // replaced, never a reason to lose the row.
  FOut << object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}
