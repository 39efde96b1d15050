"""README's example of the image_snapshot fixture, checked by mypy --strict and pyright --strict
against Playwright's own types."""

from __future__ import annotations

import pytest
from playwright.sync_api import Page

from vexmire_tools.snapshot import ImageSnapshot


@pytest.mark.vexmire(threshold=0.2)
def test_dashboard(page: Page, image_snapshot: ImageSnapshot) -> None:
    page.goto("file:///srv/app/dashboard.html")
    image_snapshot(page, "dashboard", ignore=[page.locator("#clock").bounding_box(), page.locator(".ad"),
                                             (0, 0, 1280, 56)])
    image_snapshot(page.locator("#chart"), "chart", mask=[page.locator(".avatar")], mask_color="#000",
                   scale="css", full_page=False, max_diff_pixels=50)
    with open("export.png", "rb") as f:
        image_snapshot(f.read(), "export", max_diff_ratio=0.001, shifts="absorb")
