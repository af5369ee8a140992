// SPDX-License-Identifier: MIT
// The table of the kinds of files that hold mail. A new kind is a source of its own and one
// row here, before the kinds that would otherwise take its files.
#include <sys/stat.h>

#include "DbxFile.h"
#include "Emlx.h"
#include "MailSources.h"
#include "MessageSource.h"
#include "OutlookMessage.h"
#include "PstStore.h"
#include "StoreSources.h"
#include "TnefReader.h"

const std::vector<TSourceKind>& SourceKinds() {
  static const std::vector<TSourceKind> kKinds = {
      {"pst",
       [](const TProbe& probe) { return S_ISREG(probe.Info.st_mode) && LooksLikePst(probe.Head); },
       OpenPstFile},
      {"msg",
       [](const TProbe& probe) {
         return S_ISREG(probe.Info.st_mode) && LooksLikeOutlookMessage(probe.Head);
       },
       OpenOutlookMessageFile},
      {"tnef",
       [](const TProbe& probe) { return S_ISREG(probe.Info.st_mode) && LooksLikeTnef(probe.Head); },
       OpenTnefFile},
      {"dbx",
       [](const TProbe& probe) { return S_ISREG(probe.Info.st_mode) && LooksLikeDbx(probe.Head); },
       OpenDbxFile},
      {"dbx-folders",
       [](const TProbe& probe) {
         return S_ISREG(probe.Info.st_mode) && LooksLikeDbxFolderList(probe.Head);
       },
       OpenDbxFolderList},
      {"emlx",
       [](const TProbe& probe) {
         return S_ISREG(probe.Info.st_mode) && LooksLikeEmlx(probe.Head, probe.Path);
       },
       OpenEmlxFile},
      {"mbox",
       [](const TProbe& probe) {
         return S_ISREG(probe.Info.st_mode) && !probe.InMaildir && LooksLikeMbox(probe.Head);
       },
       OpenMboxFile},
      {"mail", [](const TProbe&) { return true; }, OpenMailFile},
  };
  return kKinds;
}
