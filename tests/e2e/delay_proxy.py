"""A TCP proxy that holds every byte back for a fixed time in each direction:
a round trip for a test-bed whose kernel has no netem.

    delay_proxy.py LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT DELAY_MS

Data is forwarded in the chunks it was read in, each after DELAY_MS, in
order; a bounded queue per direction passes the receiver's pace back to the
sender.
"""

import asyncio
import sys
import time


async def pipe(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, delay: float) -> None:
    queue: asyncio.Queue = asyncio.Queue(maxsize=512)

    async def pump_in() -> None:
        while True:
            data = await reader.read(65536)
            await queue.put((time.monotonic() + delay, data))
            if not data:
                return

    async def pump_out() -> None:
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                writer.close()
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(pump_in(), pump_out())
    except (ConnectionError, OSError):
        writer.close()


async def main() -> None:
    listen_ip, listen_port, target_ip, target_port, delay_ms = sys.argv[1:6]
    delay = int(delay_ms) / 1000

    async def serve(reader, writer) -> None:
        try:
            up_reader, up_writer = await asyncio.open_connection(target_ip, int(target_port))
        except OSError:
            writer.close()
            return
        await asyncio.gather(
            pipe(reader, up_writer, delay), pipe(up_reader, writer, delay), return_exceptions=True
        )

    server = await asyncio.start_server(serve, listen_ip, int(listen_port))
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
