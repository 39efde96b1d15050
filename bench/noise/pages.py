"""The pages of the rendering-noise corpus: plain HTML, no network.

Every page marks the elements that edits may touch with `data-e` words:
`num` (a number whose last digit changes), `word` (a word whose letter
changes), `box` (gets a 1-pixel border), `hide` (becomes invisible), `move`
(moves by a few pixels), `tint` (its colour changes visibly), `ink` (its
text gets lighter), `bold` (its weight changes), `dot` (gains a full stop),
`bar` (a chart bar that grows). Images are drawn by canvas scripts or SVG.
"""

from __future__ import annotations

BASE_CSS = """
* { box-sizing: border-box; }
body { margin: 0; font-family: 'DejaVu Sans', sans-serif; color: #1f2937; background: #f3f4f6; }
h1 { font-size: 26px; margin: 0 0 12px; } h2 { font-size: 18px; margin: 0 0 8px; }
.wrap { padding: 20px 28px; width: 1000px; }
.card { background: #fff; border-radius: 8px; padding: 14px 16px; margin: 0 12px 12px 0;
        box-shadow: 0 1px 3px rgba(0,0,0,.15), 0 4px 10px rgba(0,0,0,.06); display: inline-block;
        vertical-align: top; }
.muted { color: #6b7280; font-size: 12px; }
.big { font-size: 30px; font-weight: bold; }
table { border-collapse: collapse; font-size: 13px; background: #fff; }
td, th { padding: 5px 10px; border-bottom: 1px solid #e5e7eb; text-align: left; }
th { background: #f9fafb; font-size: 12px; color: #4b5563; }
.btn { display: inline-block; padding: 7px 14px; border-radius: 6px; background: #2563eb; color: #fff;
       font-size: 14px; }
input, select { font: 13px 'DejaVu Sans', sans-serif; padding: 5px 8px; border: 1px solid #d1d5db;
                border-radius: 4px; width: 220px; background: #fff; }
label { display: block; font-size: 12px; margin: 8px 0 3px; color: #374151; }
"""


def doc(title: str, body: str, extra_css: str = "", script: str = "") -> str:
    return (f"<!doctype html><html><head><meta charset='utf-8'><title>{title}</title>"
            f"<style>{BASE_CSS}{extra_css}</style></head><body><div class='wrap'>{body}</div>"
            f"<script>{script}</script></body></html>")


ICON_PATHS = [
    "M4 12h16M12 4v16",
    "M5 5l14 14M19 5L5 19",
    "M4 6h16M4 12h16M4 18h10",
    "M12 3l9 18H3z",
    "M12 2a10 10 0 1 0 0.1 0z",
    "M3 12l6 6L21 6",
]


def icon(i: int, size: int = 20, colour: str = "#374151", attrs: str = "") -> str:
    return (f"<svg {attrs} width='{size}' height='{size}' viewBox='0 0 24 24' fill='none' "
            f"stroke='{colour}' stroke-width='2' stroke-linecap='round'>"
            f"<path d='{ICON_PATHS[i % len(ICON_PATHS)]}'/></svg>")


def bars(values: list[int], width: int = 300, height: int = 140) -> str:
    step = width // len(values)
    out = [f"<svg width='{width}' height='{height + 20}'>",
           f"<line x1='0' y1='{height}' x2='{width}' y2='{height}' stroke='#9ca3af'/>"]
    for i, v in enumerate(values):
        mark = " data-e='bar'" if i == 2 else ""
        out.append(f"<rect{mark} x='{i * step + 6}' y='{height - v}' width='{step - 12}' "
                   f"height='{v}' rx='2' fill='#60a5fa'/>")
        out.append(f"<text x='{i * step + step // 2}' y='{height + 14}' font-size='10' "
                   f"text-anchor='middle' fill='#4b5563'>Q{i + 1}</text>")
    out.append("</svg>")
    return "".join(out)


def line_chart(points: list[int], width: int = 360, height: int = 150) -> str:
    step = width / (len(points) - 1)
    path = " ".join(f"{'M' if i == 0 else 'L'}{i * step:.1f},{height - p:.1f}"
                    for i, p in enumerate(points))
    grid = "".join(f"<line x1='0' x2='{width}' y1='{y}' y2='{y}' stroke='#e5e7eb'/>"
                   for y in range(10, height, 35))
    return (f"<svg width='{width}' height='{height}'>{grid}"
            f"<path d='{path}' fill='none' stroke='#10b981' stroke-width='2'/>"
            f"<path d='{path} L{width},{height} L0,{height}z' fill='rgba(16,185,129,.12)'/></svg>")


CANVAS_SCRIPT = """
for (const c of document.querySelectorAll('canvas[data-art]')) {
  const g = c.getContext('2d'), w = c.width, h = c.height, k = +c.dataset.art;
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, k % 2 ? '#f97316' : '#6366f1'); grad.addColorStop(1, '#fde68a');
  g.fillStyle = grad; g.fillRect(0, 0, w, h);
  for (let i = 0; i < 12; i++) {
    g.beginPath(); g.fillStyle = `hsla(${(i * 37 + k * 50) % 360}, 70%, 55%, .55)`;
    g.arc((i * 53 + k * 17) % w, (i * 29 + k * 11) % h, 8 + (i * 7) % 22, 0, 6.283); g.fill();
  }
  g.fillStyle = '#111'; g.font = '13px DejaVu Sans'; g.fillText('IMG_' + (1040 + k) + '.png', 8, h - 8);
}
"""


def canvas(k: int, w: int = 180, h: int = 110) -> str:
    return f"<canvas data-art='{k}' width='{w}' height='{h}' style='border-radius:6px'></canvas>"


def page_dashboard() -> str:
    stats = [("Revenue", "$48,213", "+4.2%"), ("Orders", "4,812", "+1.1%"),
             ("Visitors", "91,337", "-0.8%"), ("Refunds", "127", "+0.3%")]
    cards = "".join(
        f"<div class='card' style='width:225px'{' data-e=\"box\"' if i == 1 else ''}>"
        f"<div class='muted'>{name}</div>"
        f"<div class='big'{' data-e=\"num\"' if i == 1 else ''}>{value}</div>"
        f"<div class='muted'{' data-e=\"tint\"' if i == 0 else ''} style='color:#059669'>{delta} this week</div></div>"
        for i, (name, value, delta) in enumerate(stats))
    return doc("Dashboard", f"""<h1>Sales <span data-e='word'>overview</span></h1>{cards}
<div class='card'><h2>Quarterly orders</h2>{bars([60, 95, 80, 120, 70])}</div>
<div class='card'><h2 data-e='move'>Traffic</h2>{line_chart([20, 45, 38, 70, 64, 90, 84, 110, 96, 120])}</div>
<div class='card' style='width:620px'><p data-e='ink' style='font-size:13px;line-height:1.5'>
Sales rose in every region except the north-east, where two large accounts paused orders
until the new contract terms are signed. Expect the usual dip in the last week of the month.</p>
<span class='btn' data-e='hide'>Download report</span></div>""")


def page_table() -> str:
    rows = "".join(
        f"<tr><td>INV-{2041 + i}</td><td>{name}</td><td{' data-e=\"num\"' if i == 3 else ''}>"
        f"{(i * 7919) % 9000 + 100:,}.{(i * 37) % 100:02d}</td>"
        f"<td{' data-e=\"bold\"' if i == 5 else ''}>{['Paid', 'Open', 'Late'][i % 3]}</td>"
        f"<td{' data-e=\"dot\"' if i == 7 else ''}>2024-0{1 + i % 9}-{10 + i}</td></tr>"
        for i, name in enumerate(["Acme Corp", "Globex", "Initech", "Umbrella", "Hooli",
                                  "Stark Ltd", "Wayne Ent", "Wonka", "Tyrell", "Cyberdyne",
                                  "Soylent", "Vandelay"]))
    return doc("Invoices", f"""<h1>Invoices</h1><p class='muted' data-e='word'>Showing twelve of 318 invoices</p>
<table data-e='box'><tr><th>Number</th><th>Customer</th><th>Amount</th><th>Status</th><th>Due</th></tr>
{rows}</table><p style='font-size:11px' data-e='ink'>Amounts in euros, taxes included.</p>
<span data-e='hide' class='btn' style='background:#dc2626'>Delete selected</span>""")


def page_form() -> str:
    return doc("Settings", """<h1>Account settings</h1><div class='card' style='width:520px'>
<label>Full name</label><input value='Ada Lovelace'>
<label data-e='word'>Email address</label><input data-e='box' value='ada@example.org'>
<label>Country</label><select><option>United Kingdom</option></select>
<label>Bio</label><textarea style='width:400px;height:70px;font:13px DejaVu Sans'>Mathematician and writer.</textarea>
<p><input type='checkbox' checked style='width:auto'> <span data-e='ink' style='font-size:13px'>Send me the weekly digest</span></p>
<p><input type='radio' name='r' checked style='width:auto'> Public
   <input type='radio' name='r' style='width:auto'> <span data-e='dot'>Private</span></p>
<span class='btn' data-e='tint'>Save changes</span> <span class='btn' data-e='hide'
 style='background:#e5e7eb;color:#111'>Cancel</span></div>
<p class='muted' data-e='move'>Last saved 14 minutes ago from <span data-e='num'>192.168.4.21</span></p>""")


def page_cards() -> str:
    items = "".join(
        f"<div class='card' style='width:300px;box-shadow:0 {2 + i}px {6 + 3 * i}px rgba(0,0,0,.{12 + i})'"
        f"{' data-e=\"box\"' if i == 4 else ''}>{canvas(i, 268, 120)}"
        f"<h2{' data-e=\"word\"' if i == 1 else ''}>{title}</h2>"
        f"<div class='muted'{' data-e=\"num\"' if i == 2 else ''}>{(i + 3) * 117} views · {i + 2} days ago</div>"
        f"<p style='font-size:13px'{' data-e=\"ink\"' if i == 3 else ''}>A short note about {title.lower()}.</p></div>"
        for i, title in enumerate(["Mountain lake", "City at night", "Desert road", "Old harbour",
                                   "Pine forest", "Winter market"]))
    return doc("Gallery", f"<h1 data-e='move'>Gallery</h1>{items}"
               "<div class='card' data-e='hide'><span class='btn'>Load more</span></div>",
               script=CANVAS_SCRIPT)


def page_icons() -> str:
    cells = "".join(
        f"<div class='card' style='width:140px;text-align:center'{' data-e=\"box\"' if i == 5 else ''}>"
        f"{icon(i, 28, ['#374151', '#2563eb', '#dc2626', '#059669'][i % 4], 'data-e=\"hide\"' if i == 3 else '')}"
        f"<div style='font-size:12px'{' data-e=\"word\"' if i == 7 else ''}>{name}</div></div>"
        for i, name in enumerate(["Add", "Close", "Menu", "Warning", "Status", "Done", "Plus",
                                  "Cancel", "List", "Alert", "Circle", "Check"]))
    return doc("Icons", f"<h1>Icon set <span class='muted' data-e='num'>v2.41</span></h1>{cells}"
               f"<p data-e='ink' style='font-size:14px'>All icons are drawn on a 24-pixel grid.</p>"
               f"<div data-e='move'>{icon(2, 40)}{icon(4, 40, '#9333ea')}{icon(5, 40, '#059669')}</div>")


def page_chart() -> str:
    return doc("Report", f"""<h1>Quarterly report</h1>
<div class='card'><h2>Revenue by quarter</h2>{bars([40, 70, 90, 65, 110, 130], 420, 160)}</div>
<div class='card'><h2 data-e='word'>Active users</h2>{line_chart([10, 30, 25, 60, 55, 80, 120, 100, 140, 135, 150], 420, 160)}</div>
<div class='card' style='width:860px'><svg width='820' height='120'>
<circle cx='60' cy='60' r='50' fill='#fbbf24'/><circle cx='60' cy='60' r='30' fill='#fff'/>
<text x='60' y='65' text-anchor='middle' font-size='14' data-e='num'>62%</text>
<rect data-e='tint' x='140' y='30' width='200' height='14' rx='7' fill='#a78bfa'/>
<rect x='140' y='60' width='150' height='14' rx='7' fill='#f472b6'/>
<text x='360' y='42' font-size='12' data-e='ink'>Subscriptions</text><text x='310' y='72' font-size='12'>Licences</text>
<g data-e='move'><polygon points='600,20 660,100 540,100' fill='#34d399'/></g>
<text x='700' y='60' font-size='22' font-weight='bold' data-e='dot'>Q3 2024</text></svg></div>""")


def page_gradients() -> str:
    swatches = "".join(
        f"<div class='card' style='width:230px;height:120px;background:linear-gradient({a}deg,{c1},{c2})'"
        f"{' data-e=\"box\"' if i == 2 else ''}><b style='color:#fff;font-size:16px'"
        f"{' data-e=\"word\"' if i == 0 else ''}>{name}</b></div>"
        for i, (a, c1, c2, name) in enumerate([
            (90, "#6366f1", "#ec4899", "Sunset"), (135, "#0ea5e9", "#22c55e", "Lagoon"),
            (180, "#f59e0b", "#ef4444", "Ember"), (45, "#111827", "#6b7280", "Graphite"),
            (0, "#14b8a6", "#a3e635", "Meadow"), (270, "#8b5cf6", "#1e3a8a", "Dusk")]))
    return doc("Palettes", f"""<h1>Palettes</h1>{swatches}
<div class='card' style='width:480px;height:90px;background:radial-gradient(circle at 30% 40%,#fde68a,#f97316 60%,#7c2d12)'
 data-e='tint'></div><div class='card' style='width:240px'><span data-e='num' class='big'>#F97316</span>
<div data-e='hide' class='muted'>copied to clipboard</div></div>
<p data-e='move' style='font-size:15px'>Gradients are interpolated in sRGB.</p>""")


def page_article() -> str:
    paras = [
        "Rendering the same page twice should give the same pixels, yet fonts, colour management and "
        "rasterisation settings all leave their fingerprints on anti-aliased edges.",
        "A reviewer wants to see the edits that matter: a changed price, a missing button, a label "
        "that moved, not the hundreds of glyph edges that shifted by a fraction of a pixel.",
        "This paragraph is set in a smaller size, where hinting decides how stems meet the pixel grid.",
    ]
    return doc("Article", f"""<h1 style='font-size:34px' data-e='word'>Noise and signal</h1>
<p class='muted'>By J. Doe · <span data-e='num'>7</span> min read</p>
<p style='font-size:17px;line-height:1.6;width:720px'>{paras[0]}</p>
<p style='font-size:15px;line-height:1.5;width:720px' data-e='ink'>{paras[1]}</p>
<p style='font-size:11px;width:720px' data-e='dot'>{paras[2]}</p>
<blockquote data-e='box' style='font-size:20px;font-style:italic;margin:10px 0;padding:8px 14px'>
Measure twice, cut once.</blockquote><h2 data-e='bold'>Further reading</h2>
<ul style='font-size:14px'><li>Sampling and filtering</li><li data-e='hide'>Gamma in practice</li>
<li data-e='move'>Colour spaces for engineers</li></ul>
<p style='font-family:DejaVu Serif;font-size:16px;width:720px'>Serif text has finer details than sans text.</p>
<pre style='font-family:DejaVu Sans Mono;font-size:13px;background:#111827;color:#e5e7eb;padding:10px;width:720px'>
def diff(a, b):
    return sum(x != y for x, y in zip(a, b))</pre>""")


def page_pricing() -> str:
    plans = [("Starter", "9", ["1 project", "Email support"]),
             ("Team", "29", ["10 projects", "Chat support", "Audit log"]),
             ("Business", "79", ["Unlimited", "Phone support", "SSO", "SLA"])]
    cols = "".join(
        f"<div class='card' style='width:280px;text-align:center'{' data-e=\"box\"' if i == 0 else ''}>"
        f"<h2{' data-e=\"word\"' if i == 2 else ''}>{name}</h2>"
        f"<div class='big' style='font-size:40px'{' data-e=\"num\"' if i == 1 else ''}>${price}</div>"
        f"<div class='muted'>per user / month</div><ul style='text-align:left;font-size:13px'>"
        + "".join(f"<li{' data-e=\"hide\"' if (i, j) == (2, 2) else ''}>{f}</li>" for j, f in enumerate(feats))
        + f"</ul><span class='btn'{' data-e=\"tint\"' if i == 1 else ''}>Choose {name}</span></div>"
        for i, (name, price, feats) in enumerate(plans))
    return doc("Pricing", f"<h1 style='text-align:center;width:900px'>Simple pricing</h1>{cols}"
               f"<p data-e='move' class='muted'>Prices exclude VAT.</p>"
               f"<p data-e='ink' style='font-size:13px'>Cancel at any time, no questions asked.</p>")


def page_calendar() -> str:
    days = "".join(
        f"<td style='width:110px;height:64px;vertical-align:top'{' data-e=\"box\"' if d == 17 else ''}>"
        f"<b{' data-e=\"num\"' if d == 12 else ''}>{d}</b>"
        + (f"<div style='font-size:11px;background:#dbeafe;border-radius:3px;padding:1px 3px'"
           f"{' data-e=\"hide\"' if d == 9 else ''}>{'Standup' if d % 2 else 'Review'}</div>" if d % 3 == 0 else "")
        + "</td>" + ("</tr><tr>" if d % 7 == 0 else "")
        for d in range(1, 29))
    return doc("Calendar", f"""<h1><span data-e='word'>February</span> 2026</h1>
<table><tr>{''.join(f'<th>{d}</th>' for d in ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'])}</tr><tr>{days}</tr></table>
<p data-e='move' style='font-size:13px'>Times are shown in Central European Time.</p>
<p data-e='ink' class='muted' style='font-size:12px'>Drag an event to move it.</p>""")


def page_login() -> str:
    return doc("Sign in", f"""<div style='width:900px;text-align:center;padding-top:30px'>
<div data-e='move'>{icon(5, 48, '#2563eb')}</div><h1 data-e='word'>Welcome back</h1>
<div class='card' style='width:360px;text-align:left'><label>Username</label><input data-e='box' value='grace'>
<label>Password</label><input type='password' value='hunter22'>
<p style='font-size:12px'><a href='#' style='color:#2563eb' data-e='ink'>Forgot your password?</a></p>
<span class='btn' style='width:100%;text-align:center' data-e='tint'>Sign in</span>
<p class='muted' data-e='hide'>Two-factor authentication is on.</p></div>
<p class='muted'>Build <span data-e='num'>2024.11.3</span></p></div>""")


def page_mixed() -> str:
    return doc("Mixed", f"""<h1 style='font-size:22px'>Status <span data-e='num' style='font-size:13px'
 class='muted'>updated 09:41</span></h1>
<div class='card' style='width:460px'>{canvas(7, 428, 160)}</div>
<div class='card' style='width:460px;font-size:12px'><h2 data-e='word'>Services</h2>
{''.join(f"<div style='padding:3px 0'><span style='display:inline-block;width:10px;height:10px;border-radius:5px;background:{c}'></span> {n}</div>" for n, c in [('API', '#22c55e'), ('Database', '#22c55e'), ('Queue', '#f59e0b'), ('Search', '#22c55e'), ('Email', '#ef4444')])}
<p data-e='ink' style='font-size:10px'>Incidents are reported within five minutes.</p></div>
<div class='card' style='width:940px;font-size:9px;line-height:1.3' data-e='dot'>{' '.join(f'node-{i:03d}:ok' for i in range(120))}</div>
<div class='card' data-e='box'><b data-e='bold' style='font-size:18px'>99.982%</b> <span class='muted'>uptime</span></div>
<div class='card' data-e='hide'>{icon(3, 30, '#f59e0b')} One warning</div>
<div class='card' data-e='move' style='font-size:24px'>⚙ ★ ✓ ✗</div>""", script=CANVAS_SCRIPT)


PAGES = {
    "dashboard": page_dashboard,
    "table": page_table,
    "form": page_form,
    "cards": page_cards,
    "icons": page_icons,
    "chart": page_chart,
    "gradients": page_gradients,
    "article": page_article,
    "pricing": page_pricing,
    "calendar": page_calendar,
    "login": page_login,
    "mixed": page_mixed,
}
