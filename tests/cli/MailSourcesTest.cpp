// SPDX-License-Identifier: MIT
#include "MailSources.h"

#include <gtest/gtest.h>
