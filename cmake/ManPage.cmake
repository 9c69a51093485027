# Writes a gzip-compressed manual page for an executable from its own --help
# and --version, so the page and the program cannot disagree.
#   cmake -DEXE=path -DNAME=quorvik -DSUMMARY="..." [-DSUBCOMMANDS=a,b] -DOUT=quorvik.1.gz -P ManPage.cmake
execute_process(COMMAND ${EXE} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc
  ENCODING UTF-8)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --help failed (${rc})")
endif()
# A tool of several commands: each command's own --help follows.
string(REPLACE "," ";" SUBCOMMANDS "${SUBCOMMANDS}")
foreach(sub ${SUBCOMMANDS})
  execute_process(COMMAND ${EXE} ${sub} --help OUTPUT_VARIABLE subhelp ENCODING UTF-8)
  string(APPEND help "\n${subhelp}")
endforeach()
execute_process(COMMAND ${EXE} --version OUTPUT_VARIABLE version
  OUTPUT_STRIP_TRAILING_WHITESPACE)

# roff: backslashes are escaped, a line that starts with . or ' is protected.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(TOUPPER "${NAME}" upper)
string(REPLACE "-" "\\-" roffname "${NAME}")

set(page ".TH ${upper} 1 \"\" \"${version}\" \"User Commands\"
.SH NAME
${roffname} \\- ${SUMMARY}
.SH DESCRIPTION
.nf
${help}.fi
.SH SEE ALSO
${SEE_ALSO}
The user guide in /usr/share/doc/quorvik/user-guide.md.
")
get_filename_component(dir "${OUT}" DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" plain "${OUT}")
file(WRITE "${plain}" "${page}")
# -n: no name or time stamp in the header, so the package builds the same twice.
execute_process(COMMAND gzip -9nf "${plain}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${plain}")
endif()
