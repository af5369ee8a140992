// SPDX-License-Identifier: MIT
#include "BfioMemory.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

struct TMemoryIo {
  std::string_view Bytes;
  std::uint64_t Offset = 0;
  bool Open = false;
};

TMemoryIo* Io(intptr_t* handle) { return reinterpret_cast<TMemoryIo*>(handle); }

int FreeIo(intptr_t** handle, libbfio_error_t** /*error*/) {
  if (handle == nullptr) return -1;
  delete Io(*handle);
  *handle = nullptr;
  return 1;
}

int CloneIo(intptr_t** destination, intptr_t* source, libbfio_error_t** /*error*/) {
  if (destination == nullptr || *destination != nullptr) return -1;
  if (source == nullptr) return 1;
  auto* copy = new (std::nothrow) TMemoryIo{Io(source)->Bytes, 0, false};
  if (copy == nullptr) return -1;
  *destination = reinterpret_cast<intptr_t*>(copy);
  return 1;
}

int OpenIo(intptr_t* handle, int accessFlags, libbfio_error_t** /*error*/) {
  if (handle == nullptr || (accessFlags & LIBBFIO_ACCESS_FLAG_WRITE) != 0) return -1;
  Io(handle)->Open = true;
  Io(handle)->Offset = 0;
  return 1;
}

int CloseIo(intptr_t* handle, libbfio_error_t** /*error*/) {
  if (handle == nullptr) return -1;
  Io(handle)->Open = false;
  return 0;
}

ssize_t ReadIo(intptr_t* handle, uint8_t* buffer, size_t size, libbfio_error_t** /*error*/) {
  if (handle == nullptr || buffer == nullptr || !Io(handle)->Open) return -1;
  TMemoryIo& io = *Io(handle);
  if (io.Offset >= io.Bytes.size()) return 0;
  const std::size_t left = io.Bytes.size() - static_cast<std::size_t>(io.Offset);
  const std::size_t count = size < left ? size : left;
  if (count > static_cast<std::size_t>(SSIZE_MAX)) return -1;
  std::memcpy(buffer, io.Bytes.data() + io.Offset, count);
  io.Offset += count;
  return static_cast<ssize_t>(count);
}

ssize_t WriteIo(intptr_t*, const uint8_t*, size_t, libbfio_error_t**) { return -1; }

off64_t SeekIo(intptr_t* handle, off64_t offset, int whence, libbfio_error_t** /*error*/) {
  if (handle == nullptr) return -1;
  TMemoryIo& io = *Io(handle);
  off64_t base = 0;
  if (whence == SEEK_CUR)
    base = static_cast<off64_t>(io.Offset);
  else if (whence == SEEK_END)
    base = static_cast<off64_t>(io.Bytes.size());
  else if (whence != SEEK_SET)
    return -1;
  // Past the end is allowed, as with a file; reads there are empty.
  if (offset < 0 ? base < -offset : offset > INT64_MAX - base) return -1;
  io.Offset = static_cast<std::uint64_t>(base + offset);
  return static_cast<off64_t>(io.Offset);
}

int ExistsIo(intptr_t* handle, libbfio_error_t** /*error*/) { return handle == nullptr ? -1 : 1; }

int IsOpenIo(intptr_t* handle, libbfio_error_t** /*error*/) {
  return handle == nullptr ? -1 : (Io(handle)->Open ? 1 : 0);
}

int GetSizeIo(intptr_t* handle, size64_t* size, libbfio_error_t** /*error*/) {
  if (handle == nullptr || size == nullptr) return -1;
  *size = Io(handle)->Bytes.size();
  return 1;
}

}  // namespace

libbfio_handle_t* NewMemoryBfioHandle(std::string_view bytes) {
  auto* io = new (std::nothrow) TMemoryIo{bytes, 0, false};
  if (io == nullptr) return nullptr;
  libbfio_handle_t* handle = nullptr;
  libbfio_error_t* error = nullptr;
  if (libbfio_handle_initialize(&handle, reinterpret_cast<intptr_t*>(io), FreeIo, CloneIo, OpenIo,
                                CloseIo, ReadIo, WriteIo, SeekIo, ExistsIo, IsOpenIo, GetSizeIo,
                                LIBBFIO_FLAG_IO_HANDLE_MANAGED, &error) != 1) {
    libbfio_error_free(&error);
    delete io;
    return nullptr;
  }
  return handle;
}
