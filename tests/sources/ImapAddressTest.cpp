// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "ImapAccount.h"
#include "ImapPassword.h"

namespace {

struct TAddressCase {
  const char* Name;
  const char* Text;
  bool Valid;
  // What a valid address is read as.
  bool Tls = true;
  const char* User = "";
  const char* Host = "";
  unsigned Port = 0;
  const char* Folder = "";
  const char* Label = "";
};

const TAddressCase kAddressCases[] = {
    {"Plain", "imaps://aiko@mail.example.org", true, true, "aiko", "mail.example.org", 993, "INBOX",
     "imaps://aiko@mail.example.org/INBOX"},
    {"PortAndFolder", "imaps://aiko@mail.example.org:1993/Songs/2024", true, true, "aiko",
     "mail.example.org", 1993, "Songs/2024", "imaps://aiko@mail.example.org:1993/Songs/2024"},
    {"EscapedUser", "imaps://aiko%40gmail.com@imap.gmail.com/INBOX", true, true, "aiko@gmail.com",
     "imap.gmail.com", 993, "INBOX", "imaps://aiko@gmail.com@imap.gmail.com/INBOX"},
    {"StartTls", "imap://aiko@127.0.0.1/", true, false, "aiko", "127.0.0.1", 143, "INBOX",
     "imap://aiko@127.0.0.1/INBOX"},
    {"EscapedFolder", "imaps://a@h/M%C3%BCsik", true, true, "a", "h", 993, "M\xC3\xBCsik",
     "imaps://a@h/M\xC3\xBCsik"},
    {"Ipv6", "imaps://a@[::1]:2000", true, true, "a", "::1", 2000, "INBOX",
     "imaps://a@[::1]:2000/INBOX"},
    {"NoUser", "imaps://mail.example.org", false},
    {"NoHost", "imaps://aiko@", false},
    {"PortZero", "imaps://aiko@h:0", false},
    {"PortTooLarge", "imaps://aiko@h:65536", false},
    {"PortNotANumber", "imaps://aiko@h:imap", false},
    {"OtherScheme", "pop3://aiko@h", false},
    // A line break in the user name would end LOGIN and send a command of its own.
    {"LineBreakInUser", "imaps://a%0D%0AX9%20DELETE%20INBOX@h", false},
    {"ControlInUser", "imaps://a%1Bb@h", false},
};

class ImapAddress : public testing::TestWithParam<TAddressCase> {};

TEST_P(ImapAddress, Parses) {
  const TAddressCase& c = GetParam();
  std::string error;
  const std::optional<TImapAddress> address = ParseImapAddress(c.Text, error);
  ASSERT_EQ(address.has_value(), c.Valid) << c.Text << ": " << error;
  if (!c.Valid) {
    EXPECT_NE(error.find(c.Text), std::string::npos) << error;
    return;
  }
  EXPECT_EQ(address->Tls, c.Tls);
  EXPECT_EQ(address->User, c.User);
  EXPECT_EQ(address->Host, c.Host);
  EXPECT_EQ(address->Port, c.Port);
  EXPECT_EQ(address->Folder, c.Folder);
  EXPECT_EQ(address->Label(), c.Label);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImapAddress, testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ImapAddressPassword, IsRefusedAndNotRepeated) {
  std::string error;
  EXPECT_FALSE(ParseImapAddress("imaps://aiko:s3cret@mail.example.org/INBOX", error));
  EXPECT_NE(error.find("password"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  const auto source = OpenImapAccount("imaps://aiko:s3cret@mail.example.org/INBOX", {});
  const std::optional<TSourceMessage> message = source->Next();
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->Error.empty());
  EXPECT_EQ((message->Label + message->Error).find("s3cret"), std::string::npos)
      << message->Label << ": " << message->Error;
  EXPECT_EQ(source->Label(), "imaps://aiko@mail.example.org/INBOX");
}

struct TFolderCase {
  const char* Name;
  const char* Utf8;
  const char* Wire;
};

// RFC 3501's own example among them.
const TFolderCase kFolderCases[] = {
    {"Ascii", "Songs/2024", "Songs/2024"},
    {"Ampersand", "Tom & Jerry", "Tom &- Jerry"},
    {"Rfc3501", "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
     "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
    {"Umlaut", "M\xC3\xBCsik", "M&APw-sik"},
    {"OutsideBmp", "\xF0\x9F\x8E\xB5", "&2DzftQ-"},
};

class ImapFolder : public testing::TestWithParam<TFolderCase> {};

TEST_P(ImapFolder, EncodesAndDecodes) {
  const TFolderCase& c = GetParam();
  EXPECT_EQ(ImapFolderName(c.Utf8), c.Wire);
  EXPECT_EQ(ImapFolderText(c.Wire), c.Utf8);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImapFolder, testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TNetrcCase {
  const char* Name;
  const char* Text;
  const char* Password;  // for tester at mail.example.org; nullptr: none
};

const TNetrcCase kNetrcCases[] = {
    {"OneLine", "machine mail.example.org login tester password s3cret", "s3cret"},
    {"OverLines",
     "machine other password no\nmachine mail.example.org\n  login tester\n"
     "  password s3cret\n",
     "s3cret"},
    {"NoLoginIsAnyUser", "machine mail.example.org password s3cret", "s3cret"},
    {"AnotherUsersEntryIsPassedOver",
     "machine mail.example.org login someone password no\n"
     "machine mail.example.org login tester password s3cret",
     "s3cret"},
    {"DefaultForAnyOtherMachine", "machine other password no\ndefault login tester password d",
     "d"},
    {"TheMachineWinsOverADefaultBeforeIt",
     "default password d\nmachine mail.example.org password s3cret", "s3cret"},
    {"EntriesAfterAMacro",
     "macdef init\ncd /pub\nmachine mail.example.org password fake\n\n"
     "machine mail.example.org password s3cret",
     "s3cret"},
    {"AMacroToTheEnd", "macdef init\nmachine mail.example.org password fake\n", nullptr},
    {"EntriesAfterAMacroInAFileWithCrLf",
     "macdef init\r\ncd /pub\r\n\r\nmachine mail.example.org password s3cret\r\n", "s3cret"},
    {"TheMachineInAnotherCase", "machine Mail.Example.ORG password s3cret", "s3cret"},
    {"QuotedWithSpacesAndEscapes", "machine mail.example.org password \"a b\\\"c\\\\d\"",
     "a b\"c\\d"},
    {"NoPasswordInTheEntry", "machine mail.example.org login tester", nullptr},
    {"CutAfterPassword", "machine mail.example.org password", nullptr},
    {"AnotherMachineOnly", "machine mail.example.com password no", nullptr},
};

class NetrcEntries : public testing::TestWithParam<TNetrcCase> {};

TEST_P(NetrcEntries, GiveTheAccountsPassword) {
  const TNetrcCase& c = GetParam();
  const std::optional<std::string> password = NetrcPassword(c.Text, "tester", "mail.example.org");
  if (c.Password == nullptr) {
    EXPECT_FALSE(password.has_value()) << *password;
  } else {
    EXPECT_EQ(password.value_or("(none)"), c.Password);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NetrcEntries, testing::ValuesIn(kNetrcCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
