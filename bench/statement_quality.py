#!/usr/bin/env python3
"""How right bank statements go in, end to end, on a folder of real exports with their truth.

Starts the installed program in a private data folder and uploads every statement of the folder on
its own, as the import page does (no template; the stored movements are cleared before each file).
A file whose layout was guessed answers with a preview: the script confirms it as the user would
and counts it as asked. Then the stored movements are compared with `truth.json`:

- a spreadsheet or CSV: `movements` = [ISO date, signed amount, description] in file order; dates
  and amounts must be equal, descriptions loosely (most words of the true one found);
- a bank format file: `count` and `sum_cents` of its non-zero movements;
- a file whose `note` says it is no bank statement: a refusal is right, anything stored is wrong.

Prints one verdict per file and a summary; exits 1 when any file went in wrong without a question.

Usage: bench/statement_quality.py [folder] [--program build/stage/bin/fenra]
"""
import argparse
import json
import os
import re
import sqlite3
import sys

from fenra_run import Fenra


def words(text):
    return set(w for w in re.split(r"[^\w]+", (text or "").lower()) if w)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("folder", nargs="?", default=os.path.join(here, "..", "..", "shared", "corpus", "bank"))
    ap.add_argument("--program", default=os.path.join(here, "..", "build", "stage", "bin", "fenra"))
    args = ap.parse_args()
    truth = json.load(open(os.path.join(args.folder, "truth.json")))
    verdicts = {}
    with Fenra(args.program) as fenra:
        for name in sorted(truth):
            want = truth[name]
            path = os.path.join(args.folder, name)
            with sqlite3.connect(fenra.database, timeout=30) as db:
                db.execute("DELETE FROM bank_transactions")
            result = fenra.upload(path)
            asked = result.get("status") == "preview"
            if asked:
                result = fenra.upload(path, {"confirm_layout": result["layout"]["signature"]})
            with sqlite3.connect(fenra.database, timeout=30) as db:
                stored = db.execute("SELECT value_date, original_amount, reason FROM bank_transactions "
                                    "ORDER BY id").fetchall()
            not_statement = "not a bank statement" in (want.get("note") or "")
            refused = result.get("status") == "error" or (not stored and result.get("created", 0) == 0)
            why = ""
            if not_statement:
                right = refused and not stored
                why = result.get("message", "")
            elif "count" in want:
                cents = sum(int(a) for _, a, _ in stored)
                right = len(stored) == want["count"] and cents == want["sum_cents"]
                why = f"{len(stored)} movements, {cents} cents; want {want['count']}, {want['sum_cents']}"
            else:
                movements = want["movements"]
                right = len(stored) == len(movements)
                why = f"{len(stored)} movements, want {len(movements)}"
                for (date, cents, reason), (tdate, tamount, treason) in zip(stored, movements):
                    amount_ok = int(cents) == round(float(tamount) * 100)
                    tw = words(treason)
                    reason_ok = not tw or len(tw & words(reason)) * 2 >= len(tw)
                    if date != tdate or not amount_ok or not reason_ok:
                        right = False
                        why = f"stored {date} {int(cents) / 100:.2f} {reason!r}, want {tdate} {tamount} {treason!r}"
                        break
            if right:
                verdict = "refused, right" if not_statement else ("right after the preview" if asked else "right")
            elif refused and not stored:
                verdict = "refused"
            else:
                verdict = "WRONG after the preview" if asked else "WRONG"
            verdicts[name] = verdict
            print(f"{name}: {verdict}" + ("" if right and not not_statement else f" ({why})"))
    summary = {}
    for v in verdicts.values():
        summary[v] = summary.get(v, 0) + 1
    print("\n" + ", ".join(f"{n} {v}" for v, n in sorted(summary.items())))
    return 1 if summary.get("WRONG") else 0


if __name__ == "__main__":
    sys.exit(main())
