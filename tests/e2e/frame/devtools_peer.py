#!/usr/bin/python3
"""A stand-in for a headless browser, started by the server in its place: it takes the browser's command line,
writes DevToolsActivePort into the profile folder and answers the DevTools commands over a real websocket on
loopback, reporting the product version it is given. Each command it receives is appended to the log file as
one JSON line; the page it "prints" is a small PDF.

    devtools_peer.py VERSION LOG GATE [browser arguments...]

While the file GATE exists the peer waits before writing its port (so that tests can hold renders open)."""
import asyncio
import base64
import json
import os
import sys

import websockets

PDF = b"%PDF-1.4\n% drawn by the DevTools peer\n%%EOF\n"


stop = None


def main():
    version, log, gate = sys.argv[1:4]
    args = sys.argv[4:]
    profile = next(a.split("=", 1)[1] for a in args if a.startswith("--user-data-dir="))
    with open(log, "a") as f:
        f.write(json.dumps({"started": args}) + "\n")

    async def serve(ws, path=None):
        async for raw in ws:
            msg = json.loads(raw)
            with open(log, "a") as f:
                f.write(json.dumps(msg) + "\n")
            method = msg["method"]
            result = {}
            if method == "Browser.getVersion":
                result = {"product": f"HeadlessChrome/{version}", "protocolVersion": "1.3"}
            elif method == "Target.createTarget":
                result = {"targetId": "T1"}
            elif method == "Target.attachToTarget":
                result = {"sessionId": "S1"}
            elif method == "Runtime.evaluate":
                result = {"result": {"type": "boolean", "value": True}} if msg["params"].get("returnByValue") else \
                    {"result": {"type": "undefined"}}
            elif method == "Page.printToPDF":
                result = {"data": base64.b64encode(PDF).decode()}
            # An event first, which the client must pass over.
            await ws.send(json.dumps({"method": "Page.loadEventFired", "params": {}}))
            await ws.send(json.dumps({"id": msg["id"], "result": result}))
            if method == "Browser.close":
                await ws.close()
                stop.set_result(None)

    async def run():
        global stop
        stop = asyncio.get_running_loop().create_future()
        server = await websockets.serve(serve, "127.0.0.1", 0, max_size=None)
        port = server.sockets[0].getsockname()[1]
        while os.path.exists(gate):
            await asyncio.sleep(0.05)
        tmp = os.path.join(profile, "DevToolsActivePort.tmp")
        with open(tmp, "w") as f:
            f.write(f"{port}\n/devtools/browser/peer\n")
        os.rename(tmp, os.path.join(profile, "DevToolsActivePort"))
        await stop
        server.close()

    asyncio.run(run())


if __name__ == "__main__":
    main()
