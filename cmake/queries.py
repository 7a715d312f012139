#!/usr/bin/python3
"""Turns a module's queries.sql into the C++ header of its named statements.

  queries.py MODULE INPUT OUTPUT

INPUT holds blocks, each opened by a line "-- name: open_cases" (lower_snake_case). The line after
it may say "-- sqlite" or "-- postgres": the block is that database's text of the statement, and
the same name has a block for the other database too. A line "-- returns: CaseRow" names the
record (a struct of sv::service) its rows are read into. Other whole-line comments are dropped;
the text keeps its lines, without blank ones and a closing semicolon.

A statement put together from filters marks its optional pieces: a line "-- when: doctor" opens
one, running to the next "-- when:" line or to a line "-- end". The statement as declared is its
longest form, every piece kept; `q::<name>_when::doctor` is the piece's bit for Query::with.

A block opened by "-- fragment: owed" is no statement but a piece of SQL that statements share,
the same for both databases: a statement names it as {{owed}} wherever its text belongs, and it
is written in there, so that one rule is written once however many statements apply it.

The header declares each statement as `sv::service::q::<name>`, a constexpr store::Query, and the
macro SV_QUERIES_<module>(X) that calls X(name) for each. The output is rewritten only when its
text changes. A malformed file stops the build with its file and line."""

import re
import sys

NAME = re.compile(r"--\s*name:\s*(\S+)\s*$")
FRAGMENT = re.compile(r"--\s*fragment:\s*(\S+)\s*$")
USE = re.compile(r"\{\{(\w+)\}\}")
WHEN = re.compile(r"--\s*when:\s*(\S+)\s*$")
END = re.compile(r"--\s*end\s*$")
RETURNS = re.compile(r"--\s*returns:\s*(\S+)\s*$")
DIALECT = re.compile(r"--\s*(sqlite|postgres)\s*$")
SNAKE = re.compile(r"[a-z][a-z0-9]*(_[a-z0-9]+)*$")
RECORD = re.compile(r"[A-Z]\w*$")


class Malformed(Exception):
    pass


def parse(path):
    """[(name, dialect or None, record or None, pieces [(flag or None, text)], line)] in file order."""
    blocks = []
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n").rstrip()
            stripped = line.strip()
            m = NAME.match(stripped) or FRAGMENT.match(stripped)
            if m:
                if not SNAKE.match(m.group(1)):
                    raise Malformed(f"{path}:{number}: a query's name is lower_snake_case: {m.group(1)}")
                current = {"name": m.group(1), "dialect": None, "record": None, "lines": [], "line": number,
                           "head": True, "pieces": [(None, [])], "fragment": bool(FRAGMENT.match(stripped))}
                blocks.append(current)
                continue
            if current is None:
                if stripped and not stripped.startswith("--"):
                    raise Malformed(f"{path}:{number}: SQL before the first '-- name:' line")
                continue
            if stripped.startswith("--"):
                w = WHEN.match(stripped)
                if w or END.match(stripped):
                    if not current["lines"]:
                        raise Malformed(f"{path}:{number}: a piece follows the statement's first line")
                    flag = w.group(1) if w else None
                    if flag and not SNAKE.match(flag):
                        raise Malformed(f"{path}:{number}: a piece's name is lower_snake_case: {flag}")
                    if flag and any(f == flag for f, _ in current["pieces"]):
                        raise Malformed(f"{path}:{number}: the piece {flag} is named twice")
                    current["pieces"].append((flag, []))
                    current["head"] = False
                    continue
                d = DIALECT.match(stripped)
                r = RETURNS.match(stripped)
                if current["fragment"] and (d or r):
                    raise Malformed(f"{path}:{number}: a fragment is one text for both databases and returns nothing")
                if d and current["head"] and not current["lines"]:
                    current["dialect"] = d.group(1)
                elif r and not current["lines"]:
                    if not RECORD.match(r.group(1)):
                        raise Malformed(f"{path}:{number}: a record's name is a C++ type name: {r.group(1)}")
                    current["record"] = r.group(1)
                elif d:
                    raise Malformed(f"{path}:{number}: '-- {d.group(1)}' belongs on the line after the name")
                current["head"] = False
                continue
            current["head"] = False
            if stripped:
                current["lines"].append(line)
                current["pieces"][-1][1].append(line)
    out = []
    for b in blocks:
        pieces = [(flag, "\n".join(lines)) for flag, lines in b["pieces"] if lines]
        if not pieces:
            raise Malformed(f"{path}:{b['line']}: the query {b['name']} has no text")
        flag, last = pieces[-1]
        pieces[-1] = (flag, last.rstrip().rstrip(";").rstrip())
        if any(")sql\"" in text for _, text in pieces):
            raise Malformed(f"{path}:{b['line']}: the query {b['name']} holds the text )sql\"")
        if b["fragment"] and len(pieces) > 1:
            raise Malformed(f"{path}:{b['line']}: the fragment {b['name']} has no pieces")
        out.append((b["name"], b["dialect"], b["record"], pieces, b["line"], b["fragment"]))
    return fill(path, out)


def fill(path, blocks):
    """The statements of `blocks` with every {{fragment}} written in; the fragments themselves dropped."""
    fragments = {}
    for name, _, _, pieces, line, fragment in blocks:
        if not fragment:
            continue
        if name in fragments:
            raise Malformed(f"{path}:{line}: the fragment {name} is written twice")
        if USE.search(pieces[0][1]):
            raise Malformed(f"{path}:{line}: the fragment {name} names another fragment")
        fragments[name] = pieces[0][1]

    def written(m, line):
        if m.group(1) not in fragments:
            raise Malformed(f"{path}:{line}: no fragment {m.group(1)}")
        return fragments[m.group(1)]

    return [(name, dialect, record, [(flag, USE.sub(lambda m: written(m, line), text)) for flag, text in pieces], line)
            for name, dialect, record, pieces, line, fragment in blocks if not fragment]


def statements(path, blocks):
    """{name: (record, sqlite pieces, postgres pieces)} in first-seen order, checked."""
    by_name = {}
    for name, dialect, record, text, line in blocks:
        entry = by_name.setdefault(name, {"record": record, "any": None, "sqlite": None, "postgres": None,
                                          "line": line})
        if record != entry["record"]:
            raise Malformed(f"{path}:{line}: both texts of {name} return the same record")
        key = dialect or "any"
        if entry[key] is not None or (dialect is None and (entry["sqlite"] or entry["postgres"])) or (
                dialect and entry["any"]):
            raise Malformed(f"{path}:{line}: the query {name} is written twice")
        entry[key] = text
    out = {}
    for name, e in by_name.items():
        if e["any"] is None and (e["sqlite"] is None or e["postgres"] is None):
            raise Malformed(f"{path}:{e['line']}: the query {name} needs a text for each database")
        sqlite, postgres = e["any"] or e["sqlite"], e["any"] or e["postgres"]
        if [f for f, _ in sqlite] != [f for f, _ in postgres]:
            raise Malformed(f"{path}:{e['line']}: both texts of {name} have the same pieces")
        out[name] = (e["record"], sqlite, postgres)
    return out


def header(module, found):
    records = sorted({r for r, _, _ in found.values() if r})
    lines = [f"// Generated from src/modules/{module}/queries.sql by cmake/queries.py; do not edit.", "#pragma once", "",
             '#include "store/query.hpp"', ""]
    if records:
        lines += ["namespace sv::service {"] + [f"struct {r};" for r in records] + ["}", ""]
    lines += ["namespace sv::service::q {", "", "namespace slots {"]
    lines += [f"inline store::QuerySlot {n};" for n in found]
    lines += ["}  // namespace slots", ""]
    for name, (record, sqlite, postgres) in found.items():
        row = record or "void"
        flags = [f for f, _ in sqlite if f]
        spans = ""
        if len(sqlite) > 1:
            lines.append(f"namespace {name}_when {{")
            lines += [f"inline constexpr unsigned {f} = 1u << {i};" for i, f in enumerate(flags)]
            lines.append("}")
            lines.append("namespace pieces {")
            for db, ps in (("sqlite", sqlite), ("postgres", postgres)):
                bit = {f: i for i, f in enumerate(flags)}
                items = ", ".join(f'{{{"0u" if f is None else f"1u << {bit[f]}"}, R"sql({t})sql"}}' for f, t in ps)
                lines.append(f"inline constexpr store::Piece {name}_{db}[] = {{{items}}};")
            lines.append("}")
            spans = f", pieces::{name}_sqlite, pieces::{name}_postgres"
        full_sqlite = "\n".join(t for _, t in sqlite)
        full_postgres = "\n".join(t for _, t in postgres)
        lines.append(f"inline constexpr store::Query<{row}> {name}{{")
        lines.append(f'    "{name}",')
        lines.append(f'    R"sql({full_sqlite})sql",')
        lines.append(f'    R"sql({full_postgres})sql",')
        lines.append(f'    "{record or ""}", &slots::{name}{spans}}};')
    lines += ["", "}  // namespace sv::service::q", ""]
    lines.append(f"#define SV_QUERIES_{module}(X) " + " ".join(f"X({n})" for n in found))
    return "\n".join(lines) + "\n"


def main(module, source, output):
    try:
        found = statements(source, parse(source))
    except Malformed as e:
        sys.exit(f"queries.py: {e}")
    text = header(module, found)
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
