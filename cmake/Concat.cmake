# cmake -DOUT=file -DPART1=a -DPART2=b -P Concat.cmake: the parts one after
# another, an empty line between; the output is rewritten only when it changes.
set(text "")
foreach(part IN ITEMS "${PART1}" "${PART2}")
  file(READ ${part} body)
  string(STRIP "${body}" body)
  if(text)
    string(APPEND text "\n\n")
  endif()
  string(APPEND text "${body}")
endforeach()
file(WRITE ${OUT}.new "${text}\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
