// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The password of user at host: the first line printed by command when it is given (run by
// /bin/sh), else the ~/.netrc entry of that machine (and login, when the entry names one),
// else what is typed on the terminal with echo off. Raises Exception with the reason when
// there is none (a failed command, a ~/.netrc that others can read, no terminal).
std::string ImapPassword(const std::string& user, const std::string& host,
                         const std::string& command);

// The password a ~/.netrc of text gives for user at host: the first "machine" entry of host
// whose login is user or absent, else such a "default" entry; words may be quoted ("a b",
// with \" and \\), and the lines of a "macdef" up to the next empty line are no entries.
std::optional<std::string> NetrcPassword(std::string_view text, const std::string& user,
                                         const std::string& host);
