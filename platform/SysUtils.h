// SPDX-License-Identifier: MIT
#pragma once

#include <exception>
#include <string_view>

#include "AnsiString.h"

// What failed on a file, for whoever words the error in a language of its own (the command
// line); None for an error that is only its message.
enum class TFileFailure { None, Open, Create, Read, Write };

// Base of every error the program raises. Carries the message shown to the user and,
// where the failure came from the system, the errno behind it (0 when there is none). The
// message is the window's text; a failure on a file also says what failed and the file's
// name (empty when the message names none).
class Exception : public std::exception {
 public:
  explicit Exception(AnsiString message, int osError = 0)
      : FMessage(std::move(message)), FOsError(osError) {}

  const AnsiString& Message() const noexcept { return FMessage; }
  int OsError() const noexcept { return FOsError; }
  TFileFailure Failure() const noexcept { return FFailure; }
  const AnsiString& FileName() const noexcept { return FFileName; }
  const char* what() const noexcept override { return FMessage.c_str(); }

 protected:
  Exception(AnsiString message, TFileFailure failure, std::string_view fileName, int osError)
      : FMessage(std::move(message)), FOsError(osError), FFailure(failure), FFileName(fileName) {}

 private:
  AnsiString FMessage;
  int FOsError;
  TFileFailure FFailure = TFileFailure::None;
  AnsiString FFileName;
};

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

// A file could not be opened for reading: "ファイル %s を開けません".
class EFOpenError : public EStreamError {
 public:
  EFOpenError(std::string_view fileName, int osError);
};

// An output file could not be created or emptied: "ファイル %s を作成できません".
class EFCreateError : public EStreamError {
 public:
  EFCreateError(std::string_view fileName, int osError);
};

// A file could not be read to its end: "ファイル %s を読み込めません".
class EReadError : public EStreamError {
 public:
  EReadError(std::string_view fileName, int osError);
};

// Fewer bytes reached a file than were written: "ストリームへの書き込みエラー".
class EWriteError : public EStreamError {
 public:
  explicit EWriteError(int osError);
};

// Replaces the first "%s" of format with argument.
AnsiString FormatMessage(std::string_view format, std::string_view argument);

// The text of the error box for message: a "." is added when the message is not empty and
// the first byte of its last character is above the full stop (0x2E), compared unsigned.
AnsiString ErrorBoxText(std::string_view message);
