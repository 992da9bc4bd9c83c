#!/usr/bin/env python3
"""Rewrites clang-tidy's renames so that a name loses its Hungarian marks.

clang-tidy's readability-identifier-naming only changes the case of a name:
"m_pDevice" would become "m_p_device_" and "_queueClosed" "g_queue_closed".
This reads the fixes clang-tidy exported (a YAML file), takes each renamed
name from the source it replaces, drops a leading "m_", "s_", "g_" or "_" and
a type mark ("p", "sz", "bl", "dw", "n", "h", "lpv", "e", ...) before a
capital, and spells what is left in the style clang-tidy chose (kName,
g_name, name_, Name or name), keeping a capital run with its digits as one
word ("SD1WritingFlag" becomes "sd1_writing_flag", not "s_d1_..."). The same name always becomes the same new name, so the fixes of
every translation unit still agree and a second run changes nothing.

Usage: scripts/naming_fixes.py FIXES.yaml   (rewritten in place)
"""
import re
import sys

import yaml

SCOPE_MARK = re.compile(r"^(?:[msgt]_|_+)")
TYPE_MARK = re.compile(r"^(?:lpsz|lpv|lp|pwsz|psz|pfn|pp|pb|pv|sz|bl|dw|ul|cb|by|str|p|n|u|h|b|e)(?=[A-Z])")
WORD = re.compile(r"[A-Z]{2,}s(?![a-z])|[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z]+[0-9]*|[A-Z]+[0-9]*|[0-9]+")


def words(name):
  out = []
  for part in name.split("_"):
    out.extend(w.lower() for w in WORD.findall(part))
  return out


def styled(stripped, tidy):
  """Spells the words of `stripped` the way clang-tidy spelled `tidy`."""
  ws = words(stripped)
  if not ws:
    return tidy
  camel = "".join(w[:1].upper() + w[1:] for w in ws)
  lower = "_".join(ws)
  if re.match(r"^k[A-Z0-9]", tidy):
    return "k" + camel
  if tidy.startswith("g_"):
    return "g_" + lower
  if tidy.endswith("_") and tidy[:1].islower():
    return lower + "_"
  if tidy.isupper():
    return tidy
  if tidy[:1].isupper():
    return camel
  return lower


def new_name(old, tidy):
  stripped = TYPE_MARK.sub("", SCOPE_MARK.sub("", old))
  return styled(stripped or old, tidy)


def main():
  path = sys.argv[1]
  with open(path) as f:
    doc = yaml.safe_load(f) or {}
  sources = {}
  for diag in doc.get("Diagnostics", []) or []:
    for r in diag.get("DiagnosticMessage", {}).get("Replacements", []) or []:
      file = r["FilePath"]
      if file not in sources:
        with open(file, "rb") as f:
          sources[file] = f.read()
      old = sources[file][r["Offset"]:r["Offset"] + r["Length"]].decode()
      if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", old):
        r["ReplacementText"] = new_name(old, r["ReplacementText"])
      else:
        r["drop"] = True
    # clang-tidy 14 also "renames" the default capture of a lambda that
    # uses the name ([&] becomes [name]) and inserts text: a rename only
    # ever replaces a name.
    msg = diag.get("DiagnosticMessage", {})
    if msg.get("Replacements"):
      msg["Replacements"] = [r for r in msg["Replacements"] if not r.get("drop")]
  with open(path, "w") as f:
    yaml.safe_dump(doc, f)


if __name__ == "__main__":
  main()
