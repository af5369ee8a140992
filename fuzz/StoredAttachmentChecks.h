// SPDX-License-Identifier: MIT
// What the fuzz targets of the store readers check of every attachment they are handed.
#pragma once

#include <cstdlib>
#include <string_view>

#include "StoredAttachment.h"
#include "Text.h"

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// "N" or "N/M/...": positions from 1, at any depth.
inline bool IsPosition(std::string_view where) {
  if (where.empty() || where.front() == '/' || where.back() == '/') return false;
  for (char c : where)
    if (c != '/' && (c < '0' || c > '9')) return false;
  return where.find("//") == std::string_view::npos;
}

// A name and a media type in UTF-8, a position as above.
inline void CheckAttachment(const TStoredAttachment& attachment) {
  Check(IsValidUtf8(attachment.Name) && IsValidUtf8(attachment.MediaType));
  Check(IsPosition(attachment.Where));
}
