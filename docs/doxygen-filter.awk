# Reads a public header for the reference: its plain '//' comments state each contract,
# so they become documentation comments (a comment after a member documents that
# member; one comment over several declarations documents each of them), the opening
# comment describes the file and any class without a comment of its own, and the file
# joins its family's page. Run by Doxygen as: awk -v family=NAME -f doxygen-filter.awk FILE
BEGIN { opening = 1 }

function flush(   i, decls) {
  decls = 0
  for (i = 1; i <= nbody; i++) if (body[i] ~ /;[ \t]*(\/\/.*)?$/) decls++
  if (ncomment > 0 && decls >= 2 && !inEnum) print "///@{"
  for (i = 1; i <= ncomment; i++) print comment[i]
  for (i = 1; i <= nbody; i++) print body[i]
  if (ncomment > 0 && decls >= 2 && !inEnum) print "///@}"
  ncomment = 0
  nbody = 0
}

opening && /^\/\/ / {
  line = $0
  sub(/^\/\/ /, "", line)
  if (!started) { print "/** \\file"; print " *  \\ingroup " family; started = 1 }
  print " *  " line
  about = about " " line
  next
}
opening {
  if (started) print " */"
  opening = 0
  print "/** \\addtogroup " family
  print " *  @{"
  print " */"
}
{
  line = $0
  if (line ~ /^[ \t]*\/\/ / || line ~ /^[ \t]*\/\/$/) {
    # A comment after a member goes on below in the same column; a comment starting
    # further left opens the comment of the next declaration.
    if (trailing && line ~ /^[ \t]+\/\/ / && index(line, "//") == trailingColumn) {
      sub(/\/\/ /, "///< ", line)
      body[++nbody] = line
      next
    }
    if (nbody > 0) flush()
    sub(/\/\//, "///", line)
    comment[++ncomment] = line
    trailing = 0
    next
  }
  trailing = 0
  # Protected members serve the library's own derived classes: left out of the reference.
  if (inProtected && (line ~ /^[ \t]*(public|private):/ || line ~ /^[ \t]*\};/)) {
    flush()
    print "/// \\endcond"
    inProtected = 0
  }
  if (line ~ /^[ \t]*protected:/) {
    flush()
    print line
    print "/// \\cond"
    inProtected = 1
    next
  }
  if (line ~ /^[ \t]*$/ || line ~ /^[ \t]*#/ || line ~ /^[ \t]*(public|private|protected):/ ||
      line ~ /\{[ \t]*(\/\/.*)?$/ || line ~ /^[ \t]*\}/) {
    if (line ~ /^[ \t]*(class|struct) [A-Za-z_ ]+[A-Za-z_][ \t]*(:[^;]*)?\{/ && ncomment == 0 &&
        nbody == 0)
      print "/// " about
    if (line ~ /^[ \t]*enum /) { flush(); inEnum = 1 }
    else if (line ~ /^[ \t]*\}/ && inEnum) { flush(); inEnum = 0 }
    else flush()
    if (line ~ /[;,{)] *\/\/ /) {
      trailingColumn = index(line, "//")
      sub(/ *\/\/ /, "  ///< ", line)
      trailing = 1
    }
    print line
    next
  }
  if (line ~ /[;,{)] *\/\/ / || (inEnum && line ~ /[A-Za-z0-9_] *\/\/ /)) {
    trailingColumn = index(line, "//")
    sub(/ *\/\/ /, "  ///< ", line)
    trailing = 1
  }
  body[++nbody] = line
}
END { flush(); print "/** @} */" }
