// SPDX-License-Identifier: MIT
#pragma once

// Internal to the Outlook readers (tonbrix_outlook, tonbrix_pst): not part of their API.

#include <libbfio.h>

#include <string_view>

// A libbfio handle over bytes in memory, for libolecf and libpff to open: bytes must outlive
// it. Every read is bounded by bytes (a read past the end is short, at the end empty), which
// libbfio's own memory range handle of Debian 12 does not do: it copies whole sectors past
// the end of a range whose size is not a multiple of them. nullptr when out of memory. Free
// with libbfio_handle_free.
libbfio_handle_t* NewMemoryBfioHandle(std::string_view bytes);
