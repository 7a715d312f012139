#!/usr/bin/python3
"""Times Debian's chromium printing an HTML copy of bench/bill_bench.cpp's 20-line bill to PDF:
Page.printToPDF on a page kept open, warm, over the DevTools protocol on loopback.

    bench/bill_devtools.py RUNS       prints the median milliseconds per print"""
import asyncio
import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets


def rupees(paise):
    s = f"{paise // 100:d}"
    head, tail = s[:-3], s[-3:]
    groups = []
    while len(head) > 2:
        groups.insert(0, head[-2:])
        head = head[:-2]
    if head:
        groups.insert(0, head)
    return ",".join(groups + [tail]) + f".{paise % 100:02d}"


def bill_html():
    """The same bill as bench/bill_bench.cpp draws: band, patient, 20 lines, totals, notes, signature."""
    rows, total = [], 0
    for i in range(1, 21):
        qty = 1 + i % 3
        amount = 25000 * qty
        total += amount
        rows.append(f"<tr><td class=c>{i}</td><td>Investigation {i}, complete blood count</td><td class=c>{qty}</td>"
                    f"<td class=r>250.00</td><td class=r>—</td><td class=r><b>{rupees(amount)}</b></td></tr>")
    assert total == 1025000  # the words below
    return f"""<!doctype html><html><head><meta charset=utf-8><style>
@page {{ size: A4; margin: 15mm 16mm 14mm 16mm; }}
body {{ font-family: 'Noto Sans Mono', monospace; font-size: 8pt; color: #16211f; margin: 0; }}
.band {{ display: flex; justify-content: space-between; border-bottom: 0.7mm solid #0d7a72; padding-bottom: 1mm; }}
.name {{ font-weight: bold; font-size: 12pt; }} .muted {{ color: #7d8b87; font-size: 7pt; }}
table {{ width: 100%; border-collapse: collapse; margin-top: 3mm; }}
th {{ background: #f0f2f0; color: #7d8b87; font-size: 7pt; text-align: left; }}
td, th {{ border-bottom: 0.2mm solid #d6dbd9; height: 5mm; padding: 0 1mm; }}
.c {{ text-align: center; }} .r {{ text-align: right; }}
.totals td {{ border: none; text-align: right; }} .total {{ font-weight: bold; font-size: 11pt; }}
.sign {{ float: right; width: 42mm; height: 14mm; border: 0.2mm dashed #d6dbd9; margin-top: 6mm; }}
footer {{ position: fixed; bottom: 0; width: 100%; font-size: 6.5pt; color: #7d8b87; border-top: 0.2mm solid #d6dbd9; }}
</style></head><body>
<div class=band><div><div class=name>ASHA CLINIC</div><div class=muted>12 MG Road, Pune · Ph 020 555 0101</div>
<div class=muted>Clinic Reg. MH-1234</div></div><div class=r><b>BILL</b><div class=muted>B-0042</div>
<div class=muted>05 Mar 2026, 3:30 PM</div></div></div>
<div style="display:flex;justify-content:space-between;margin-top:4mm"><div><b>Sunita Devi</b>
<div class=muted>41 years · Female · P-000123</div></div><div class=r><div class=muted>Token T-007</div>
<b>Consulting: Dr Anil Rao</b><div class=muted>MBBS, MD</div></div></div>
<table><tr><th class=c>#</th><th>PARTICULARS</th><th class=c>QTY</th><th class=r>RATE</th><th class=r>DISCOUNT</th>
<th class=r>AMOUNT</th></tr>{''.join(rows)}</table>
<table class=totals><tr><td style="width:60%"></td><td class=total>Total paid (UPI)</td>
<td class=total>₹{rupees(total)}</td></tr></table>
<div>Rupees ten thousand two hundred and fifty only</div>
<div class=sign></div><div class=muted style="margin-top:22mm">Collected by Meera</div>
<footer>Asha Clinic · Powered by Sorvantile · Page 1 of 1</footer>
</body></html>"""


async def measure(port, path, runs):
    targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
    page = next(t for t in targets if t["type"] == "page")
    async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as ws:
        ids = iter(range(1, 1 << 30))

        async def call(method, **params):
            n = next(ids)
            await ws.send(json.dumps({"id": n, "method": method, "params": params}))
            while True:
                msg = json.loads(await ws.recv())
                if msg.get("id") == n:
                    if "error" in msg:
                        raise RuntimeError(f"{method}: {msg['error']}")
                    return msg["result"]
                if msg.get("method") == "Page.loadEventFired":
                    loaded.set()

        loaded = asyncio.Event()
        await call("Page.enable")
        await call("Page.navigate", url=f"file://{path}")
        while not loaded.is_set():
            msg = json.loads(await asyncio.wait_for(ws.recv(), 30))
            if msg.get("method") == "Page.loadEventFired":
                loaded.set()
        options = dict(paperWidth=210 / 25.4, paperHeight=297 / 25.4, preferCSSPageSize=True, printBackground=True)
        for _ in range(5):  # warm: fonts loaded, layout cached
            pdf = base64.b64decode((await call("Page.printToPDF", **options))["data"])
            assert pdf.startswith(b"%PDF"), pdf[:8]
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            await call("Page.printToPDF", **options)
            times.append((time.perf_counter() - start) * 1000)
        return statistics.median(times)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    work = tempfile.mkdtemp(prefix="bill-bench-")
    path = os.path.join(work, "bill.html")
    with open(path, "w", encoding="utf-8") as f:
        f.write(bill_html())
    profile = os.path.join(work, "profile")
    browser = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-background-networking", "--disable-gpu",
         "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", f"--user-data-dir={profile}",
         "about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        for _ in range(300):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.1)
        else:
            raise SystemExit("chromium did not open its DevTools port")
        port = int(open(port_file).read().split()[0])
        print(f"{asyncio.run(measure(port, path, runs)):.3f}")
    finally:
        browser.terminate()
        browser.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
