"""The string literals of C++ source text, comments skipped: what the source checks of
tests/scripts read instead of the raw text, so that a comment naming a thing is no use of it."""


def _pieces(text):
    """The comments and literals of C++ source text in order, as (kind, start, end, content,
    previous character): kind is "comment", "string" (raw strings included, content without the
    quotes and delimiters) or "char"; `previous` is the last character before it outside comments
    and white space."""
    i, n = 0, len(text)
    previous = ""
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            yield "comment", i, end, "", previous
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            yield "comment", i, end, "", previous
            i = end
        elif c == "R" and text.startswith('R"', i) and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            close = text.find(")" + delimiter + '"', open_paren)
            close = n if close < 0 else close
            end = min(n, close + len(delimiter) + 2)
            yield "string", i, end, text[open_paren + 1:close], previous
            i = end
            previous = '"'
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            yield ("string" if c == '"' else "char"), i, min(n, j + 1), text[i + 1:j], previous
            i = j + 1
            previous = c
        else:
            if not c.isspace():
                previous = c
            i += 1


def literals(text):
    """The string literals of C++ source text as (line, content, previous character), comments
    skipped; raw strings included."""
    out = []
    line, at = 1, 0
    for kind, start, _, content, previous in _pieces(text):
        if kind == "string":
            line += text.count("\n", at, start)
            at = start
            out.append((line, content, previous))
    return out


def code(text):
    """The source text with comments and the contents of string and character literals blanked
    (line breaks kept), for checks that look at the code alone."""
    out = []
    at = 0
    for kind, start, end, _, _ in _pieces(text):
        out.append(text[at:start])
        blank = "\n" * text.count("\n", start, end)
        out.append(blank if kind == "comment" else ('""' if kind == "string" else "''") + blank)
        at = end
    out.append(text[at:])
    return "".join(out)
