// SPDX-License-Identifier: MIT
#include "Messages.h"

#include <libintl.h>

const char* TranslatedText(const char* text) { return ::dgettext(kTextDomain, text); }

const char* PluralText(const char* one, const char* many, unsigned long count) {
  return ::dngettext(kTextDomain, one, many, count);
}

std::string Fill(std::string_view format, std::initializer_list<std::string_view> arguments) {
  std::string text;
  text.reserve(format.size() + 32);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 2 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '9' &&
        format[i + 2] == '}') {
      const std::size_t index = static_cast<std::size_t>(format[i + 1] - '1');
      if (index < arguments.size()) {
        text += *(arguments.begin() + index);
        i += 2;
        continue;
      }
    }
    text += format[i];
  }
  return text;
}
