// SPDX-License-Identifier: MIT
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// The texts tonbrix-extract shows, in the user's language: written in English in the code,
// looked up in the catalogue of the text domain below (libc's gettext) when they are made.
// The libraries that produce notes and errors mark them here and need nothing of the command
// line: until it binds the domain and sets the locale, every text stays the English written.
// The window's texts are fixed and never pass through here.

inline constexpr const char* kTextDomain = "tonbrix-extract";

// The text in the user's language.
const char* TranslatedText(const char* text);
// The text for count (the catalogue's plural forms: one or many in English).
const char* PluralText(const char* one, const char* many, unsigned long count);

// Marks a text for translation where it is shown (_) or only for the catalogue, translated
// later through _ by whoever shows it (N_).
#define _(text) TranslatedText(text)
#define N_(text) text

// format with each "{1}" to "{9}" replaced by the argument of that number: a translation may
// put them in another order. Other braces stay as they are.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> arguments);
