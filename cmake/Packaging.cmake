# SPDX-License-Identifier: MIT
# What a system install holds besides the programs (manual pages, completion, the Debian
# documentation files) and the Debian package made from it with `cpack -G DEB`.

# The manual pages are written for scdoc and turned into roff at build time; the gzipped
# copies are what is installed, as Debian's policy wants. The Japanese translations
# (docs/man/ja) go where man -L ja and a Japanese locale find them.
find_program(TONBRIX_SCDOC scdoc REQUIRED)
find_program(TONBRIX_GZIP gzip REQUIRED)
find_program(TONBRIX_PERL perl REQUIRED)

set(TONBRIX_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(TONBRIX_MAN_PAGES tonbrix-extract.1)
if(TONBRIX_BUILD_GUI)
  list(APPEND TONBRIX_MAN_PAGES tonbrix.1)
endif()

set(TONBRIX_MAN_LANGUAGES ja)

set(manOutputs)
foreach(language IN ITEMS "" ${TONBRIX_MAN_LANGUAGES})
  set(sourceDir ${PROJECT_SOURCE_DIR}/docs/man)
  set(outputDir ${TONBRIX_MAN_DIR})
  set(installDir ${CMAKE_INSTALL_MANDIR}/man1)
  # Japanese has no blanks between words: break points are added for groff.
  set(filter cat)
  if(language)
    string(APPEND sourceDir /${language})
    string(APPEND outputDir /${language})
    set(installDir ${CMAKE_INSTALL_MANDIR}/${language}/man1)
  endif()
  if(language STREQUAL "ja")
    set(filter ${TONBRIX_PERL} ${PROJECT_SOURCE_DIR}/cmake/ManJapaneseBreaks.pl)
  endif()
  foreach(page IN LISTS TONBRIX_MAN_PAGES)
    set(source ${sourceDir}/${page}.scd)
    add_custom_command(
      OUTPUT ${outputDir}/${page} ${outputDir}/${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${outputDir}
      # No hyphens are added inside names and options: scdoc asks for that before .TH,
      # which switches hyphenation back on, so it is asked again after it.
      COMMAND sh -c "\"$1\" < \"$2\" > \"$3\"" sh ${TONBRIX_SCDOC} ${source} ${outputDir}/${page}.roff
      COMMAND sh -c "in=$1 out=$2; shift 2; \"$@\" < \"$in\" > \"$out\""
              sh ${outputDir}/${page}.roff ${outputDir}/${page} ${filter}
      COMMAND sed -i "/^\\.TH /a .nh" ${outputDir}/${page}
      COMMAND ${TONBRIX_GZIP} -9 -n -f -k ${outputDir}/${page}
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/ManJapaneseBreaks.pl
      COMMENT "Manual page ${page} ${language}"
      VERBATIM)
    list(APPEND manOutputs ${outputDir}/${page}.gz)
    install(FILES ${outputDir}/${page}.gz DESTINATION ${installDir})
  endforeach()
endforeach()
add_custom_target(tonbrix_man ALL DEPENDS ${manOutputs})

# Where bash-completion looks for a command's completion when it is first asked for, and
# the folders of packaged completions that Debian's zsh and fish search.
install(FILES ${PROJECT_SOURCE_DIR}/completion/tonbrix-extract
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/completion/_tonbrix-extract
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/completion/tonbrix-extract.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The package's own documentation folder is named after the package, not the project.
set(TONBRIX_DEB_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/tonbrix)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" sh ${TONBRIX_GZIP}
          ${PROJECT_SOURCE_DIR}/cmake/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  VERBATIM)
add_custom_target(tonbrix_deb_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${TONBRIX_DEB_DOCDIR})

# The package's folders are 0755 whatever the umask of whoever packs it.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageModes.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tonbrix)
set(CPACK_PACKAGE_VENDOR "The Tonbrix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The Tonbrix developers <developers@tonbrix.example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, found by dpkg-shlibdeps in the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(TONBRIX_BUILD_GUI)
  # The panel's caption is Japanese, drawn in IPAPGothic where it is installed; with no
  # Japanese font at all it shows as empty boxes.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-ipafont-gothic)
endif()
if(DEFINED TONBRIX_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TONBRIX_HOMEPAGE})
else()
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tonbrix.example.org/")
endif()
# The project's description is the package's one-line synopsis; this is the long one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tonbrix reads saved e-mails (.eml files) and writes every MIDI attachment in
them, decoded from Base64, to a file of its own.
The window, tonbrix, takes mails dropped from the file manager or opened from
its File menu and asks where to write each attachment. The command
tonbrix-extract does the same for scripts and batches, naming the files after
the names the mails declare, made safe, in an output folder it never writes
outside of.")

include(CPack)
