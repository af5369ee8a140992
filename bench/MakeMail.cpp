// SPDX-License-Identifier: MIT
// Writes a test mail the way a common desktop mailer does (multipart/mixed, a text part,
// one attachment in 76-character Base64 lines with CR LF), and the attachment's bytes
// beside it, from a deterministic payload:
//   tonbrix-make-mail MAIL PAYLOAD MIB            an attachment of MIB mebibytes
//   tonbrix-make-mail MAIL PAYLOAD --lines COUNT  COUNT short text lines, a small attachment
// and mails of the shapes that stress the reading more than the decoding, each with a small
// attachment after the part that gives the mail its shape:
//   --empty-lines MIB      MIB mebibytes of empty lines (CR LF) in the text part
//   --short-lines MIB      MIB mebibytes of lines of one to three letters
//   --continuations MIB    a header of MIB mebibytes of continuation lines
//   --parts COUNT          COUNT attachments that all declare the same name (PAYLOAD is the
//                          first one; all are equal)
//   --open-word COUNT      a file name of an encoded word that never closes, repeated over
//                          COUNT continuation lines
//   --addresses COUNT      a To: field of COUNT bare words between commas (a,a,a,...)
// and two that pass the standard reading's limits, after the attachment, so that it is read:
//   --fields MIB           a part whose header is MIB mebibytes of empty fields (a:)
//   --empty-parts MIB      MIB mebibytes of parts without header or content
// and mailboxes of COUNT such mails, each with an attachment of KIB kibibytes of its own
// payload (tune-1.mid, tune-2.mid, ...; PAYLOAD is the first one):
//   tonbrix-make-mail MBOX PAYLOAD --mbox COUNT KIB     one mbox as a mail provider's export
//                                                       writes it (From lines of a number
//                                                       and a date, CR LF inside messages)
//   tonbrix-make-mail FOLDER PAYLOAD --maildir COUNT KIB  a Maildir of the same messages
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string Payload(std::size_t size, std::uint64_t seed = 0) {
  std::string bytes = "MThd";
  bytes.reserve(size);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL + seed * 0x2545F4914F6CDD1DULL;
  while (bytes.size() < size) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes.push_back(static_cast<char>(state >> 24));
  }
  bytes.resize(size);
  return bytes;
}

void WriteBase64Lines(std::ostream& out, const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    line += alphabet[(group >> 18) & 63];
    line += alphabet[(group >> 12) & 63];
    line += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    line += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    if (line.size() == 76) {
      out << line << "\r\n";
      line.clear();
    }
  }
  if (!line.empty()) out << line << "\r\n";
}

}  // namespace

int MakeShape(const char* path, const char* payloadPath, const std::string& shape,
              std::size_t count) {
  const std::string payload = Payload(4096);
  std::ofstream(payloadPath, std::ios::binary) << payload;
  std::ofstream mail(path, std::ios::binary);
  const std::string boundary = "----=_Shape";
  mail << "From: <aiko@example.org>\r\nSubject: shape\r\nMIME-Version: 1.0\r\n";
  if (shape == "--addresses") {
    mail << "To: a";
    for (std::size_t word = 1; word < count; ++word) mail << ",a";
    mail << "\r\n";
  }
  mail << "Content-Type: multipart/mixed; boundary=\"" << boundary << "\"\r\n\r\n--" << boundary
       << "\r\nContent-Type: text/plain\r\n";
  const std::size_t bytes = count << 20;
  if (shape == "--continuations") {
    mail << "X-Long:";
    for (std::size_t at = 0; at < bytes; at += 16) mail << "\r\n\tcontinued line";
    mail << "\r\n";
  }
  mail << "\r\n";
  if (shape == "--empty-lines") {
    for (std::size_t at = 0; at < bytes; at += 2) mail << "\r\n";
  } else if (shape == "--short-lines") {
    std::uint32_t state = 7;
    for (std::size_t at = 0; at < bytes;) {
      state = state * 1664525 + 1013904223;
      const std::size_t letters = 1 + (state >> 30) % 3;
      mail << std::string(letters, static_cast<char>('a' + (state >> 8) % 26)) << "\r\n";
      at += letters + 2;
    }
  } else {
    mail << "text\r\n";
  }
  const std::size_t parts = shape == "--parts" ? count : 1;
  for (std::size_t part = 0; part < parts; ++part) {
    mail << "\r\n--" << boundary << "\r\nContent-Type: audio/mid;\r\n\tname=\"";
    if (shape == "--open-word") {
      mail << "=?UTF-8?B?YmVuY2g";
      for (std::size_t line = 0; line < count; ++line) mail << "\r\n\t=?UTF-8?B?YmVuY2g";
    } else {
      mail << "same.mid";
    }
    mail << "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    WriteBase64Lines(mail, payload);
  }
  if (shape == "--fields") {
    mail << "\r\n--" << boundary << "\r\nContent-Type: text/plain\r\n";
    for (std::size_t at = 0; at < bytes; at += 4) mail << "a:\r\n";
    mail << "\r\ntext\r\n";
  } else if (shape == "--empty-parts") {
    const std::string empty = "\r\n--" + boundary + "\r\n\r\n";
    for (std::size_t at = 0; at < bytes; at += empty.size()) mail << empty;
  }
  mail << "\r\n--" << boundary << "--\r\n";
  return mail ? 0 : 1;
}

// Message number of a mailbox: a short text part and one attachment of its own payload.
void WriteBoxMessage(std::ostream& out, std::size_t number, const std::string& payload) {
  const std::string boundary = "000000000000" + std::to_string(100000 + number) + "05f1e8a90";
  out << "X-GM-THRID: " << 1700000000000000000ULL + number
      << "\r\nX-Gmail-Labels: Inbox,Songs\r\n"
         "MIME-Version: 1.0\r\nDate: Fri, 11 Dec 2026 10:00:00 +0900\r\n"
         "Message-ID: <m"
      << number << "@example.org>\r\nSubject: song " << number
      << "\r\nFrom: Aiko <aiko@example.org>\r\nTo: ben@example.org\r\n"
         "Content-Type: multipart/mixed; boundary=\""
      << boundary << "\"\r\n\r\n--" << boundary
      << "\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n\r\nHere is song " << number
      << ".\r\n\r\n--" << boundary << "\r\nContent-Type: audio/midi; name=\"tune-" << number
      << ".mid\"\r\nContent-Disposition: attachment; filename=\"tune-" << number
      << ".mid\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  WriteBase64Lines(out, payload);
  out << "--" << boundary << "--\r\n";
}

int MakeBox(const char* path, const char* payloadPath, bool maildir, std::size_t count,
            std::size_t kib) {
  if (maildir) {
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
      const std::string folder = std::string(path) + sub;
      if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return 1;
    }
  }
  std::ofstream mbox;
  if (!maildir) mbox.open(path, std::ios::binary);
  for (std::size_t number = 1; number <= count; ++number) {
    const std::string payload = Payload(kib << 10, number);
    if (number == 1) std::ofstream(payloadPath, std::ios::binary) << payload;
    if (maildir) {
      char name[64];
      std::snprintf(name, sizeof name, "/cur/%zu.M%zuP1.bench:2,S", 1800000000 + number, number);
      std::ofstream mail(std::string(path) + name, std::ios::binary);
      WriteBoxMessage(mail, number, payload);
      if (!mail) return 1;
    } else {
      // The From line and the line break after each message in LF, the message in CR LF, as
      // a provider's export has them.
      mbox << "From " << 1700000000000000000ULL + number << "@xxx Fri Dec 11 10:00:00 +0000 2026\n";
      WriteBoxMessage(mbox, number, payload);
      mbox << "\n";
    }
  }
  return maildir || mbox ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 6 &&
      (std::strcmp(argv[3], "--mbox") == 0 || std::strcmp(argv[3], "--maildir") == 0)) {
    return MakeBox(argv[1], argv[2], std::strcmp(argv[3], "--maildir") == 0,
                   std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
  }
  const bool lines = argc == 5 && std::strcmp(argv[3], "--lines") == 0;
  if (argc == 5 && !lines) {
    return MakeShape(argv[1], argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  }
  if (argc != 4 && !lines) {
    std::cerr << "usage: tonbrix-make-mail MAIL PAYLOAD MIB | MAIL PAYLOAD --lines COUNT\n"
                 "       tonbrix-make-mail MAIL PAYLOAD --empty-lines|--short-lines|"
                 "--continuations|--fields|--empty-parts MIB\n"
                 "       tonbrix-make-mail MAIL PAYLOAD --parts|--open-word|--addresses COUNT\n"
                 "       tonbrix-make-mail MBOX|FOLDER PAYLOAD --mbox|--maildir COUNT KIB\n";
    return 2;
  }
  const std::size_t count = std::strtoull(argv[lines ? 4 : 3], nullptr, 10);
  const std::string payload = Payload(lines ? 4096 : count << 20);
  std::ofstream(argv[2], std::ios::binary) << payload;
  std::ofstream mail(argv[1], std::ios::binary);
  const char* boundary = "----=_NextPart_000_0001_01DA2C3B.5F1E8A90";
  mail << "From: \"Aiko\" <aiko@example.org>\r\nTo: <ben@example.org>\r\n"
          "Subject: the song\r\nDate: Fri, 11 Dec 2026 10:00:00 +0900\r\nMIME-Version: 1.0\r\n"
          "Content-Type: multipart/mixed;\r\n\tboundary=\""
       << boundary << "\"\r\nX-Mailer: Microsoft Outlook 16.0\r\n\r\n"
       << "This is a multipart message in MIME format.\r\n\r\n--" << boundary << "\r\n"
       << "Content-Type: text/plain;\r\n\tcharset=\"us-ascii\"\r\nContent-Transfer-Encoding: "
          "7bit\r\n\r\n";
  if (lines) {
    for (std::size_t i = 0; i < count; ++i) mail << "line " << i << " of the letter\r\n";
  } else {
    mail << "Here is the song.\r\n";
  }
  mail
      << "\r\n--" << boundary << "\r\n"
      << "Content-Type: audio/mid;\r\n\tname=\"bench.mid\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment;\r\n\tfilename=\"bench.mid\"\r\n\r\n";
  WriteBase64Lines(mail, payload);
  mail << "\r\n--" << boundary << "--\r\n";
  return mail ? 0 : 1;
}
