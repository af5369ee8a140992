// SPDX-License-Identifier: MIT
#include "ExtractCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "DeclaredName.h"
#include "MailExtractor.h"
#include "OutputFolder.h"
#include "SafeFileName.h"

#ifndef TONBRIX_VERSION
#define TONBRIX_VERSION "0.0"
#endif

namespace {

constexpr const char* kProgram = "tonbrix-extract";
std::string Reason(int osError) {
  if (osError == EBUSY) return "in use by another program";
  return std::strerror(osError);
}

std::string Describe(const Exception& error) {
  std::string text = error.Message();
  if (error.OsError() != 0) text += ": " + Reason(error.OsError());
  return text;
}

// The mail's file name without its last extension; a leading dot starts no extension.
std::string MailStem(const std::string& mail) {
  if (mail == "-") return "stdin";
  std::string name = std::filesystem::path(mail).filename().string();
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

class TExtractRun : public TMailExtractor {
 public:
  TExtractRun(const TExtractOptions& options, TOutputFolder& folder, std::ostream& out,
              std::ostream& err)
      : FOptions(options), FFolder(folder), FOut(out), FErr(err) {
    MailLines = std::make_unique<TStringList>();
    AttachmentLines = std::make_unique<TStringList>();
  }

  // Extracts one mail; false if anything in it failed.
  bool Run(const std::string& mail, int stdinFd) {
    FMail = mail;
    FPartNumber = 0;
    FFailed = false;
    try {
      if (mail == "-") {
        TFileStream input(stdinFd, "-", false);
        ScanMail(input);
      } else {
        ScanMail(mail);
      }
    } catch (const Exception& error) {
      Report(Describe(error));
    }
    if (FPartNumber == 0 && !FFailed) FErr << kProgram << ": " << mail << ": no MIDI attachment\n";
    return !FFailed;
  }

 protected:
  void HandleMidiPart(const TMidiPart& part) override {
    ++FPartNumber;
    FFallbackName = SafeFileName(MailStem(FMail) + ".mid");
    if (FFallbackName.empty()) FFallbackName = "attachment.mid";
    FBaseName = SafeFileName(DeclaredFileName(*MailLines, part.HeaderStart));
    if (FBaseName.empty()) FBaseName = FFallbackName;
    if (FOptions.List) {
      ListPart(part);
      return;
    }
    try {
      FPending = FFolder.Create(FBaseName);
      SaveAttachment(*MailLines, part.BodyStart);
      AnsiString name = FFolder.Commit(*FPending, FBaseName, FFallbackName);
      FOut << FFolder.DisplayPath(name) << '\n';
    } catch (const EWriteError& error) {
      Report(FFolder.DisplayPath(FBaseName) + ": " + Describe(error));
    } catch (const Exception& error) {
      // One part that cannot be written does not keep the others from being tried.
      Report(Describe(error));
    }
    FPending.reset();
  }

  bool AskOutputFile(AnsiString& fileName) override {
    fileName = FBaseName;
    return true;
  }

  void ShowStatusText(const AnsiString&) override {}

  // The part is written into a new, nameless file of the folder; it gets its name when it
  // is complete (see HandleMidiPart).
  std::unique_ptr<TFileStream> CreateOutputStream(const AnsiString& fileName) override {
    return FPending->OpenStream(fileName);
  }

 private:
  void ListPart(const TMidiPart& part) {
    GatherBody(*MailLines, part.BodyStart, *AttachmentLines);
    std::size_t bytes = 0;
    DecodeLines(*AttachmentLines, [&bytes](const char*, std::size_t count) { bytes += count; });
    AnsiString name = FFolder.ReserveName(FBaseName);
    FOut << FMail << '\t' << FPartNumber << '\t' << bytes << '\t' << name << '\n';
  }

  void Report(const std::string& message) {
    FFailed = true;
    FErr << kProgram << ": " << FMail << ": " << message << '\n';
  }

  const TExtractOptions& FOptions;
  TOutputFolder& FFolder;
  std::ostream& FOut;
  std::ostream& FErr;
  std::string FMail;
  unsigned FPartNumber = 0;
  bool FFailed = false;
  AnsiString FBaseName;
  AnsiString FFallbackName;
  std::unique_ptr<TNewFile> FPending;
};

// Help with the usage line written as the manual writes it.
class TUsageFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string("Usage: ") + kProgram + " [-o DIR] [-f] [-l] MAIL...\n";
  }
};

// Opens the output folder, creating it when missing; -1 after reporting why it cannot be.
int OpenOutputFolder(const std::string& dir, bool create, std::ostream& err) {
  std::error_code created;
  if (create) std::filesystem::create_directories(dir, created);
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) return dirFd;
  int error = errno;
  struct stat info {};
  std::string reason;
  if (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && error == ENOENT) {
    reason = "a symbolic link to nothing";
  } else {
    reason = Reason(created && error == ENOENT ? created.value() : error);
  }
  err << kProgram << ": " << dir << ": cannot use the output folder: " << reason << '\n';
  return -1;
}

}  // namespace

std::optional<int> ParseExtractArguments(int argc, const char* const* argv,
                                         TExtractOptions& options, std::ostream& out,
                                         std::ostream& err) {
  CLI::App app{
      "Writes every MIDI attachment of saved e-mails (.eml) to a file, decoded from Base64.",
      kProgram};
  app.formatter(std::make_shared<TUsageFormatter>());
  app.set_version_flag("--version", std::string(kProgram) + " " + TONBRIX_VERSION);
  app.add_option("-o,--output-dir", options.OutputDir,
                 "Folder to write into (created if missing; default: the current folder)")
      ->option_text("DIR");
  app.add_flag("-f,--force", options.Force, "Replace files that were present before the run");
  app.add_flag("-l,--list", options.List,
               "Write nothing; print MAIL, part number, decoded bytes and name for every part");
  app.add_option("MAIL", options.Mails, "Mail files to read; - reads standard input")
      ->required()
      ->option_text("...");
  app.footer(
      "Exit status: 0 when everything was extracted, 1 when something failed, "
      "2 for a usage error.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << app.version() << '\n';
    return 0;
  } catch (const CLI::ParseError& error) {
    err << kProgram << ": " << error.what() << "\nTry '" << kProgram << " --help'.\n";
    return 2;
  }
  return std::nullopt;
}

int RunExtract(const TExtractOptions& options, int stdinFd, std::ostream& out, std::ostream& err) {
  std::string dir = options.OutputDir.empty() ? "." : options.OutputDir;
  int dirFd = OpenOutputFolder(dir, !options.List, err);
  if (dirFd < 0) return 1;
  bool failed = false;
  {
    TOutputFolder folder(dirFd, options.OutputDir, options.Force);
    // No output may replace a mail of this run, whatever --force says.
    for (const std::string& mail : options.Mails) {
      struct stat info {};
      if ((mail == "-" ? ::fstat(stdinFd, &info) : ::stat(mail.c_str(), &info)) == 0) {
        folder.ProtectInput(info);
      }
    }
    TExtractRun run(options, folder, out, err);
    for (const std::string& mail : options.Mails) {
      if (!run.Run(mail, stdinFd)) failed = true;
    }
  }
  ::close(dirFd);
  // The list of written files is part of the result: losing it is a failure.
  errno = 0;
  out.flush();
  if (!out) {
    int error = errno;
    err << kProgram << ": standard output: " << (error != 0 ? Reason(error) : "write error")
        << '\n';
    failed = true;
  }
  return failed ? 1 : 0;
}
