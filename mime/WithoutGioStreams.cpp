// SPDX-License-Identifier: MIT
// Linked into every program that links GMime statically, ahead of GMime's own archive.
//
// GMime's start-up registers its stream over GIO files by calling this function, and the
// object that defines it refers to GIO's files, which bring in GIO's whole file, D-Bus and
// mount code, and with them libmount, libblkid and libselinux as shared libraries: loading
// those and running their start-up costs about 0.4 ms of every run, a quarter of a small
// mail's whole time. Nothing here reads mail through GIO, so the type is never registered;
// GMime's start-up does not look at what it is handed back. Should a later GMime need that
// object for anything else, the link fails on the symbol defined twice, never silently.
extern "C" unsigned long g_mime_stream_gio_get_type() noexcept { return 0; }  // G_TYPE_INVALID
