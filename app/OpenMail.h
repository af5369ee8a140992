// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "AnsiString.h"
#include "FileStream.h"

// How long the window waits for a FIFO's writer to deliver a whole mail and close, and
// how much of it the window takes at the most.
struct TFifoLimits {
  std::chrono::milliseconds Wait{3000};
  std::size_t Size = std::size_t{64} << 20;
};

// Opens the mail at fileName for a scan in the window, where a command runs to its end
// before the window answers again, so no input may keep it waiting or growing:
// - a regular file is opened as TFileStream opens it (EFOpenError when it cannot be);
// - a FIFO is read whole, within limits.Wait, and handed over as a stream of what its
//   writer wrote; EReadError when the writer has not closed it in time, when it holds
//   more than limits.Size bytes, or when it cannot be read;
// - anything else (a device, a socket, a folder) raises EFOpenError without being opened.
// Every error names fileName.
std::unique_ptr<TFileStream> OpenMailWithinLimits(const AnsiString& fileName,
                                                  const TFifoLimits& limits = {});
