#!/usr/bin/env python3
"""Builds the one served page from web/page/ and the Content-Security-Policy that goes with it.

shell.html holds the document with the markers /*@STYLE@*/ and /*@SCRIPT@*/ inside its one <style>
and its one <script>; style/*.css and script/*.js are joined in file-name order and put there. The
policy allows exactly that inline script and style by their SHA-256 hashes, so the page runs no
other script, whatever text the service hands it.

Usage: assemble_page.py <page folder> <output html> <output csp>
"""
import base64
import hashlib
import pathlib
import re
import sys

FONT_CSS = "https://fonts.googleapis.com"
FONT_FILES = "https://fonts.gstatic.com"


def joined(folder: pathlib.Path, suffix: str) -> str:
    parts = []
    for file in sorted(folder.glob("*" + suffix)):
        parts.append(f"/* {file.name} */\n" + file.read_text(encoding="utf-8").rstrip("\n") + "\n")
    return "".join(parts)


def digest(text: str) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode() + "'"


def fail(message: str) -> None:
    sys.exit("assemble_page.py: " + message)


def main() -> None:
    if len(sys.argv) != 4:
        fail("usage: assemble_page.py <page folder> <output html> <output csp>")
    page = pathlib.Path(sys.argv[1])
    shell = (page / "shell.html").read_text(encoding="utf-8")
    style = "\n" + joined(page / "style", ".css")
    script = "\n" + joined(page / "script", ".js")

    # The inline blocks must not end early or open another element.
    if re.search(r"</style", style, re.I):
        fail("a style file contains </style")
    if re.search(r"</script|<!--|<script", script, re.I):
        fail("a script file contains </script, <script or <!--")
    if shell.count("/*@STYLE@*/") != 1 or shell.count("/*@SCRIPT@*/") != 1:
        fail("shell.html needs exactly one /*@STYLE@*/ and one /*@SCRIPT@*/ marker")
    if len(re.findall(r"<script\b", shell, re.I)) != 1 or len(re.findall(r"<style\b", shell, re.I)) != 1:
        fail("shell.html may hold only one <script> and one <style> element")
    if re.search(r"\son[a-z]+\s*=|\sstyle\s*=", shell, re.I):
        fail("shell.html may not use inline event handlers or style attributes (the policy blocks them)")

    html = shell.replace("/*@STYLE@*/", style).replace("/*@SCRIPT@*/", script)
    csp = "; ".join([
        "default-src 'none'",
        "script-src " + digest(script),
        "style-src " + digest(style) + " " + FONT_CSS,
        "font-src " + FONT_FILES,
        "img-src 'self' data:",
        "connect-src 'self'",
        "base-uri 'none'",
        "form-action 'none'",
        "frame-ancestors 'none'",
    ])
    for path, text in ((sys.argv[2], html), (sys.argv[3], csp)):
        out = pathlib.Path(path)
        out.parent.mkdir(parents=True, exist_ok=True)
        if not out.exists() or out.read_text(encoding="utf-8") != text:
            out.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
