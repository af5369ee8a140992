// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "MessageSource.h"

// The sources of the mail programs' own files, each a row of the table of kinds.

// An Outlook Express folder (.dbx): its messages in the order of its tree, labelled
// FILE#N; what cannot be read of it is a note in its place. The file is mapped, and one cut
// short while it is read is a read error.
std::unique_ptr<TMessageSource> OpenDbxFile(const TProbe& probe);

// Outlook Express's list of folders (Folders.dbx): no messages.
std::unique_ptr<TMessageSource> OpenDbxFolderList(const TProbe& probe);

// An Apple Mail message (.emlx, .partial.emlx with its attachments put back).
std::unique_ptr<TMessageSource> OpenEmlxFile(const TProbe& probe);

// An Outlook store (.pst, .ost): every message of every folder, labelled FILE:/Folder#N,
// its attachments read through libpff when the message is read.
std::unique_ptr<TMessageSource> OpenPstFile(const TProbe& probe);

// An Outlook message file (.msg, any OLE2 file that is one) and a TNEF file (winmail.dat):
// one item whose attachments are read.
std::unique_ptr<TMessageSource> OpenOutlookMessageFile(const TProbe& probe);
std::unique_ptr<TMessageSource> OpenTnefFile(const TProbe& probe);

// The Windows code page that the user's language (LC_ALL, else LC_CTYPE, else LANG) wrote
// text in: 932 for Japanese, 936 and 950 for Chinese, 949 for Korean, 1250 to 1258 for the
// European and Middle Eastern languages, 874 for Thai, 1252 otherwise. An Outlook store in
// the old ANSI format records no code page of its own: its names are read in this one.
unsigned WindowsCodePageOfLocale(const char* lcAll, const char* lcCtype, const char* lang);
