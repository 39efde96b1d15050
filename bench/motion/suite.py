"""A rendered suite of moved content: pages of our own in HTML/CSS, rendered
by Debian's chromium through Playwright.

Each case is one page drawn twice, before and after its content moved by
whole pixels: a band of full-width rows shifted sideways, a sidebar that
collapses (the content beside it moves left), two cards that swap places,
an absolutely positioned block moved by (dx, dy), and a button alone in
its rows moved sideways beside a rule that stays. With `edit`, the
current page also changes one word and its colour in a status line away
from what moves; `edit_only` draws that edit on the unmoved page, so that
the edit's own pixels can be counted plainly.

    python -P bench/motion/suite.py --out DIR   # writes CASE[-edit].{baseline,current}.png
"""

from __future__ import annotations

import argparse
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from playwright.sync_api import Browser

CHROMIUM = "/usr/bin/chromium"
ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
        "--force-color-profile=srgb", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--no-first-run"]
WIDTH, HEIGHT = 1000, 700

CSS = """
* { box-sizing: border-box; }
body { margin: 0; font: 14px/20px 'DejaVu Sans', sans-serif; color: #1f2937; background: #f3f4f6; }
header { height: 56px; background: #1e3a5f; color: #fff; font-size: 20px; padding: 16px 24px; }
.status { padding: 6px 24px; font-size: 13px; color: #374151; }
.status b { color: #047857; }
.card { background: #fff; border: 1px solid #d1d5db; border-radius: 8px; padding: 12px 14px;
        box-shadow: 0 1px 3px rgba(0,0,0,.15); }
.card h2 { font-size: 16px; margin: 0 0 6px; }
.btn { display: inline-block; padding: 6px 12px; border-radius: 6px; background: #2563eb; color: #fff; }
"""

TEXT = ("Quarterly figures for the northern region, revised after the audit of March. "
        "Shipments rose by 4.2% while returns fell to their lowest level since 2019.")


def card(title: str, body: str = TEXT, style: str = "") -> str:
    return (f"<div class='card' style='{style}'><h2>{title}</h2><p style='margin:0 0 8px'>{body}</p>"
            f"<span class='btn'>Open {title.split()[0].lower()}</span></div>")


def status(edit: bool) -> str:
    """One line whose word and colour the edit changes."""
    word = "<b style='color:#b91c1c'>Failed</b>" if edit else "<b>Passed</b>"
    return f"<div class='status'>Last build: {word} at 14:05 on runner 7</div>"


def doc(body: str) -> str:
    return (f"<!doctype html><html><head><meta charset='utf-8'><style>{CSS}</style></head>"
            f"<body>{body}</body></html>")


def band_page(dx: int, edit: bool) -> str:
    """A middle band of rows whose content sits dx px further right."""
    row = "".join(card(t, style="width:270px;flex:none")
                  for t in ("Orders placed", "Returns logged", "Stock levels"))
    return doc(
        f"<header>Warehouse dashboard</header>{status(edit)}"
        f"<div style='padding:12px 24px'>{card('Summary of the week', style='width:840px')}</div>"
        f"<div style='background:#e0e7ef;padding:16px 0'><div style='display:flex;gap:20px;"
        f"margin-left:{24 + dx}px;width:860px'>{row}</div></div>"
        f"<div style='padding:12px 24px'>{card('Notes from the floor', style='width:840px')}</div>")


def sidebar_page(collapsed: bool, edit: bool) -> str:
    """A 160 px sidebar that collapses; the fixed-width content beside it moves left."""
    links = "".join(f"<div style='padding:8px 16px;color:#cbd5e1'>{t}</div>"
                    for t in ("Overview", "Orders", "Customers", "Reports", "Settings"))
    side = ("" if collapsed else
            f"<nav style='width:160px;flex:none;background:#28303c'>{links}</nav>")
    main = (f"<main style='width:600px;flex:none;padding:16px 20px'>{status(edit)}"
            f"{card('Orders placed')}<div style='height:16px'></div>{card('Returns logged')}</main>")
    return doc(f"<div style='display:flex;height:700px'>{side}{main}</div>")


def cards_page(swapped: bool, edit: bool) -> str:
    """Two cards of one size that swap places."""
    a = card("Revenue by month", style="width:176px;height:280px;flex:none")
    b = card("Active customers", "Customers who ordered twice or more in the last ninety days, "
             "by region and by the channel of their first order.",
             style="width:176px;height:280px;flex:none")
    pair = b + a if swapped else a + b
    return doc(f"<header>Sales overview</header>"
               f"<div style='display:flex;gap:20px;padding:24px'>{pair}</div>"
               f"<div style='position:absolute;top:420px;left:0'>{status(edit)}</div>")


def heatmap(columns: int, rows: int, cell: int = 10) -> str:
    """A calendar heatmap of cells in fixed pseudo-random shades: every row of the page it spans
    holds content of its own."""
    shades = ["#ebedf0", "#9be9a8", "#40c463", "#30a14e", "#216e39"]
    seed, rects = 7, []
    for r in range(rows):
        for c in range(columns):
            seed = (seed * 1103515245 + 12345) % 2**31
            rects.append(f"<rect x='{c * cell}' y='{r * cell}' width='{cell}' height='{cell}' "
                         f"fill='{shades[seed >> 16 & 3 if seed >> 20 & 1 else 4]}'/>")
    return (f"<svg width='{columns * cell}' height='{rows * cell}' shape-rendering='crispEdges' "
            f"style='position:absolute;left:24px;top:100px'>{''.join(rects)}</svg>")


def block_page(x: int, y: int, edit: bool) -> str:
    """A block positioned at (x, y) beside a heatmap that stays. Its rows hold more than the
    block: a block alone in its rows reads as rows inserted and deleted when it moves up or
    down, and as a band of rows shifted when it moves sideways."""
    return doc(
        f"<header>Release notes</header>{status(edit)}{heatmap(15, 59)}"
        f"<div class='card' style='position:absolute;left:{x}px;top:{y}px;width:220px'>"
        f"<h2>Version 4.2</h2><p style='margin:0 0 8px'>Faster exports and a new dark theme.</p>"
        f"<span class='btn'>Download</span></div>")


def lone_button_page(x: int, edit: bool) -> str:
    """A button alone in its rows, moved sideways, beside a rule down the page that stays:
    shifting the button's rows would break the rule."""
    return doc(
        f"<header>Account settings</header>{status(edit)}"
        f"<div style='position:absolute;left:60px;top:90px;width:2px;height:560px;"
        f"background:#94a3b8'></div>"
        f"<span class='btn' style='position:absolute;left:{x}px;top:300px'>Save changes</span>")


BLOCK_AT = (400, 280)


@dataclass(frozen=True)
class Case:
    """A page before and after its content moved, and what the move is."""

    name: str
    html: Callable[[bool, bool], str]  # (moved, edit) -> the page
    band_dx: set[int] = field(default_factory=set)
    moves: list[tuple[int, int]] = field(default_factory=list)


def band(dx: int) -> Case:
    return Case(f"band {dx:+d}", lambda moved, edit: band_page(dx if moved else 0, edit), {dx})


def block(dx: int, dy: int) -> Case:
    x, y = BLOCK_AT
    return Case(f"block ({dx:+d}, {dy:+d})",
                lambda moved, edit: block_page(x + dx if moved else x, y + dy if moved else y, edit),
                moves=[(dx, dy)])


CASES = [
    band(1), band(8), band(50), band(-8),
    Case("collapsed sidebar", sidebar_page, {-160}),
    Case("reordered cards", cards_page, moves=[(-196, 0), (196, 0)]),
    block(12, 0), block(-200, 200), block(150, -120), block(-37, -61), block(200, 0),
    Case("lone button", lambda moved, edit: lone_button_page(412 if moved else 400, edit),
         moves=[(12, 0)]),
]


class Renderer:
    """One Chromium page drawing HTML to PNG bytes (a Playwright sync browser is passed in)."""

    def __init__(self, browser: Browser) -> None:
        self.context = browser.new_context(viewport={"width": WIDTH, "height": HEIGHT},
                                           device_scale_factor=1)
        self.page = self.context.new_page()

    def png(self, html: str) -> bytes:
        self.page.set_content(html, wait_until="load")
        self.page.evaluate(
            "() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        return self.page.screenshot(animations="disabled", caret="hide")

    def pair(self, case: Case, edit: bool) -> tuple[bytes, bytes]:
        """(baseline, current): current has moved, and carries the edit when asked."""
        return self.png(case.html(False, False)), self.png(case.html(True, edit))

    def edit_only(self, case: Case) -> bytes:
        """The baseline page with the edit and without the move."""
        return self.png(case.html(False, True))

    def close(self) -> None:
        self.context.close()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args(argv)
    from playwright.sync_api import sync_playwright

    args.out.mkdir(parents=True, exist_ok=True)
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=ARGS)
        r = Renderer(browser)
        for case in CASES:
            stem = case.name.replace(" ", "_").replace("(", "").replace(")", "").replace(",", "")
            for edit in (False, True):
                b, c = r.pair(case, edit)
                name = stem + ("-edit" if edit else "")
                (args.out / f"{name}.baseline.png").write_bytes(b)
                (args.out / f"{name}.current.png").write_bytes(c)
        r.close()
        browser.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
