// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

#include "AnsiString.h"
#include "Classes.h"
#include "NameDecoding.h"

// The file name that a MIDI part declares in its header block (the entries from its
// delimiter line at headerStart up to the first empty entry), decoded to UTF-8: the
// "filename" parameter of Content-Disposition, else the "name" parameter of Content-Type.
// An entry that begins with a blank or tab continues the field before it; only the first
// field of each name counts. Empty when the part declares no usable name. The result is
// not yet safe to use as a file name (see SafeFileName).
AnsiString DeclaredFileName(const TStringList& lines, std::size_t headerStart);
