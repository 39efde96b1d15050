"""Renders the rendering-noise corpus with Debian's Chromium through Playwright.

    python bench/noise/make_corpus.py [--out build/noise_corpus] [--reduced]

For every page of pages.py it writes, into OUT/<page>/:
- baseline.png: the page with the default flags;
- noise-<kind>.png: the same page under one flag (or one sub-pixel
  translation of the body) that changes pixels but not the page;
- edit-<kind>.png: one small visible edit, default flags;
- edit-<kind>+<noise>.png: an edit with a noise flag on the current side;
and OUT/manifest.json listing every pair with its kind and expected answer
("noise" pairs should pass, "edit" pairs should fail). Edits need a target
(an element marked with `data-e`) on the page; pages without one skip it.
Nothing is fetched: the pages are inline HTML with canvas and SVG images.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from pages import PAGES  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
BASE_ARGS = ["--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--force-color-profile=srgb"]

# Flags or body translations that change pixels, not the page. Each value:
# (extra launch arguments, CSS added to the page).
NOISE = {
    "subpixel": (["--disable-font-subpixel-positioning"], ""),
    "hinting-none": (["--font-render-hinting=none"], ""),
    "hinting-medium": (["--font-render-hinting=medium"], ""),
    "lcd-text": (["--enable-lcd-text"], ""),
    "profile-generic": (["--force-color-profile=generic-rgb"], ""),
    "raster-threads": (["--num-raster-threads=1", "--disable-partial-raster"], ""),
    # Leftwards and upwards, so that the page keeps its size.
    "translate-x": ([], "body{transform:translate(-0.5px,0)}"),
    "translate-xy": ([], "body{transform:translate(-0.3px,-0.6px)}"),
    "translate-1px": ([], "body{transform:translate(-1px,-1px)}"),
}
# The baseline keeps an explicit sRGB profile, so the profile flag must
# replace it rather than add a second one.
REPLACES = {"--force-color-profile=generic-rgb": "--force-color-profile=srgb"}

# Small visible edits, each a script run on the first element marked with
# its target word.
EDITS = {
    "digit": ("num", """e => { const w = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
        let t, last = null; while ((t = w.nextNode())) if (/\\d/.test(t.data)) last = t;
        const i = last.data.search(/\\d\\D*$/); const d = +last.data[i];
        last.data = last.data.slice(0, i) + ((d + 1) % 10) + last.data.slice(i + 1); }"""),
    "letter": ("word", """e => { const w = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
        const t = w.nextNode(); const i = t.data.search(/[aeiou]/);
        t.data = t.data.slice(0, i) + (t.data[i] === 'o' ? 'a' : 'o') + t.data.slice(i + 1); }"""),
    "border": ("box", "e => { e.style.outline = '1px solid #9ca3af'; }"),
    "hidden": ("hide", "e => { e.style.visibility = 'hidden'; }"),
    "moved": ("move", """e => { if (e instanceof SVGElement) e.setAttribute('transform', 'translate(0,4)');
        else { e.style.position = 'relative'; e.style.top = '4px'; } }"""),
    "colour": ("tint", "e => { e.style.filter = 'hue-rotate(90deg)'; }"),
    "lighter": ("ink", "e => { e.style.color = e.style.fill = '#a3aab5'; }"),
    "bold": ("bold", """e => { const w = +getComputedStyle(e).fontWeight;
        e.style.fontWeight = w >= 600 ? 'normal' : 'bold'; }"""),
    "stroke": ("dot", """e => { const w = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
        let t, last = null; while ((t = w.nextNode())) if (t.data.trim()) last = t;
        last.data = last.data.replace(/\\s*$/, '.'); }"""),
    "bar": ("bar", """e => { e.setAttribute('y', +e.getAttribute('y') - 5);
        e.setAttribute('height', +e.getAttribute('height') + 5); }"""),
}
# Edits also rendered with a noise flag on the current side.
COMBINED = [("digit", "subpixel"), ("letter", "hinting-none"), ("border", "translate-x"),
            ("lighter", "subpixel"), ("stroke", "translate-xy"), ("colour", "hinting-none")]

REDUCED_PAGES = ["dashboard", "article", "form", "chart"]


def launch_args(noise: str | None) -> list[str]:
    args = list(BASE_ARGS)
    if noise is not None:
        for flag in NOISE[noise][0]:
            if flag in REPLACES:
                args.remove(REPLACES[flag])
            args.append(flag)
    return args


def render(playwright, jobs: dict[str | None, list[tuple[str, str | None, Path]]]) -> None:
    """Renders every job, one browser per launch configuration."""
    for noise, items in jobs.items():
        browser = playwright.chromium.launch(executable_path=CHROMIUM, args=launch_args(noise))
        try:
            context = browser.new_context(viewport={"width": 1060, "height": 760},
                                          device_scale_factor=1)
            page = context.new_page()
            css = NOISE[noise][1] if noise else ""
            for name, edit, out in items:
                html = PAGES[name]()
                if css:
                    html = html.replace("</style>", css + "</style>", 1)
                page.set_content(html, wait_until="load")
                if edit is not None:
                    target, script = EDITS[edit]
                    page.locator(f"[data-e~='{target}']").first.evaluate(script)
                page.evaluate("() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
                page.screenshot(path=str(out), full_page=True, animations="disabled", caret="hide")
            context.close()
        finally:
            browser.close()


def targets(name: str) -> set[str]:
    html = PAGES[name]()
    return {target for target, _ in EDITS.values()
            if f"data-e='{target}'" in html or f'data-e="{target}"' in html}


def plan(out: Path, pages: list[str], reduced: bool):
    jobs: dict[str | None, list] = {}
    pairs = []
    noises = list(NOISE)
    combined = COMBINED
    if reduced:
        noises = ["subpixel", "hinting-none", "translate-x", "translate-xy"]
        combined = COMBINED[:2]
    for name in pages:
        folder = out / name
        folder.mkdir(parents=True, exist_ok=True)
        base = folder / "baseline.png"
        jobs.setdefault(None, []).append((name, None, base))
        have = targets(name)

        def add(edit, noise, kind, expect):
            stem = "+".join(x for x in (f"edit-{edit}" if edit else None,
                                        f"noise-{noise}" if noise and not edit else noise) if x)
            path = folder / f"{stem}.png"
            jobs.setdefault(noise, []).append((name, edit, path))
            pairs.append({"page": name, "baseline": str(base.relative_to(out)),
                          "current": str(path.relative_to(out)), "kind": kind, "expect": expect})

        for noise in noises:
            add(None, noise, noise, "noise")
        for edit, (target, _) in EDITS.items():
            if target in have:
                add(edit, None, edit, "edit")
        for edit, noise in combined:
            if EDITS[edit][0] in have:
                add(edit, noise, f"{edit}+noise", "edit")
    return jobs, pairs


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/noise_corpus")
    parser.add_argument("--reduced", action="store_true",
                        help="four pages and four noise kinds, for the test suite")
    args = parser.parse_args(argv)
    if not os.path.exists(CHROMIUM):
        print(f"{CHROMIUM} is missing", file=sys.stderr)
        return 2
    from playwright.sync_api import sync_playwright

    out = Path(args.out)
    pages = REDUCED_PAGES if args.reduced else list(PAGES)
    jobs, pairs = plan(out, pages, args.reduced)
    start = time.monotonic()
    with sync_playwright() as playwright:
        render(playwright, jobs)
    (out / "manifest.json").write_text(json.dumps({"pairs": pairs}, indent=1))
    print(f"{len(pairs)} pairs of {len(pages)} pages in {out} "
          f"({time.monotonic() - start:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
