"""An SSH server for the live tests on Debian's asyncssh: one host key of the given type and
the given algorithm lists; prints its port, then serves until killed.
With --scenario it lets anyone in and plays a forwarding case against the client, printing
"result: TEXT" lines for what the client answered:
  unsolicited     opens "forwarded-tcpip" for a port nobody asked for
  x11             opens "x11" on a connection that asked for no X11 forwarding
  streamlocal     opens "forwarded-streamlocal@openssh.com", a type the client lacks
  exit-numeric    ends the session with an exit-signal carrying signal number 9
  over-window     sends the session 64 KiB more data than the client's window allows, at
                  once, then exits with status 0; prints the data's length
  refuse7         refuses every "direct-tcpip" with reason 7
  delayed-forward answers "tcpip-forward" after 2 s, then opens "forwarded-tcpip" for the
                  port with the address the client asked for, and again with another address
Usage: asyncssh_server.py --hostkey TYPE [--kex A,B] [--cipher A,B] [--mac A,B]
                          [--compression A,B] [--scenario NAME]"""
import argparse
import asyncio
import sys
import warnings

warnings.simplefilter("ignore")
import asyncssh  # noqa: E402


def names(text):
    return text.split(",") if text else ()


def result(text):
    print(f"result: {text}", flush=True)


async def try_open(opener):
    try:
        chan, _ = await opener()
        result("accepted")
        chan.close()
    except asyncssh.ChannelOpenError as e:
        result(f"refused {e.code} {e.reason}")


class Scenario(asyncssh.SSHServer):
    def __init__(self, name):
        self.name = name
        self.conn = None

    def connection_made(self, conn):
        self.conn = conn

    def begin_auth(self, username):
        return False

    def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
        if self.name == "refuse7":
            raise asyncssh.ChannelOpenError(7, "no route today")
        return False

    def server_requested(self, listen_host, listen_port):
        if self.name != "delayed-forward":
            return False
        return self.delayed_listener(listen_host, listen_port)

    async def delayed_listener(self, host, port):
        await asyncio.sleep(2)
        asyncio.get_running_loop().call_later(0.5, self.conn.create_task,
                                              self.echo_opens(host, port))
        return True

    async def echo_opens(self, host, port):
        for addr in (host, "192.0.2.1"):
            await try_open(lambda: self.conn.create_connection(
                asyncssh.SSHTCPSession, addr, port, "127.0.0.1", 4000))

    async def session_start(self, process):
        conn = process.channel.get_connection()
        if self.name == "unsolicited":
            await try_open(lambda: conn.create_connection(asyncssh.SSHTCPSession,
                                                          "127.0.0.1", 9, "127.0.0.1", 4000))
        elif self.name == "x11":
            await try_open(lambda: conn.create_x11_connection(asyncssh.SSHTCPSession,
                                                              "127.0.0.1", 4001))
        elif self.name == "streamlocal":
            await try_open(lambda: conn.create_unix_connection(asyncssh.SSHUNIXSession,
                                                               "/nowhere"))
        elif self.name == "exit-numeric":
            # The old form: a number where the signal's name goes.
            from asyncssh.packet import Boolean, String, UInt32
            process.channel._send_request(b"exit-signal", UInt32(9), Boolean(False),
                                          String("killed"), String("en"))
            process.channel.close()
            return
        elif self.name == "over-window":
            from asyncssh.constants import MSG_CHANNEL_DATA
            from asyncssh.packet import String
            chan = getattr(process.channel, "_orig_chan", process.channel)
            total = chan._send_window + 65536
            packet = chan._send_pktsize
            for i in range(0, total, packet):
                chan.send_packet(MSG_CHANNEL_DATA, String(b"w" * min(packet, total - i)))
            result(f"sent {total}")
        async for _ in process.stdin:
            pass
        process.exit(0)


async def serve(args):
    key = asyncssh.generate_private_key(args.hostkey)
    options = {"server_host_keys": [key]}
    for opt, arg in (("kex_algs", args.kex), ("encryption_algs", args.cipher),
                     ("mac_algs", args.mac), ("compression_algs", args.compression)):
        if arg:
            options[opt] = names(arg)
    if args.scenario:
        servers = []

        def factory():
            servers.append(Scenario(args.scenario))
            return servers[-1]

        async def process(p):
            await servers[-1].session_start(p)
        options.update(server_factory=factory, process_factory=process, x11_forwarding=True)
    server = await asyncssh.listen("127.0.0.1", 0, **options)
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    await asyncio.Event().wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hostkey", default="ssh-ed25519")
    p.add_argument("--kex")
    p.add_argument("--cipher")
    p.add_argument("--mac")
    p.add_argument("--compression")
    p.add_argument("--scenario")
    args = p.parse_args()
    try:
        asyncio.run(serve(args))
    except (ValueError, asyncssh.Error) as e:
        print(f"unsupported: {e}", flush=True)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
