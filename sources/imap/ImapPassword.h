// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// The password of user at host: the first line printed by command when it is given (run by
// /bin/sh), else the ~/.netrc entry of that machine (and login, when the entry names one),
// else what is typed on the terminal with echo off. Raises Exception with the reason when
// there is none (a failed command, a ~/.netrc that others can read, no terminal).
std::string ImapPassword(const std::string& user, const std::string& host,
                         const std::string& command);
