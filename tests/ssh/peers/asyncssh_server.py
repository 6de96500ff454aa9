"""An SSH server for the live tests on Debian's asyncssh: one host key of the given type and
the given algorithm lists; prints its port, then serves until killed.
Usage: asyncssh_server.py --hostkey TYPE [--kex A,B] [--cipher A,B] [--mac A,B]
                          [--compression A,B]"""
import argparse
import asyncio
import sys
import warnings

warnings.simplefilter("ignore")
import asyncssh  # noqa: E402


def names(text):
    return text.split(",") if text else ()


async def serve(args):
    key = asyncssh.generate_private_key(args.hostkey)
    options = {"server_host_keys": [key]}
    for opt, arg in (("kex_algs", args.kex), ("encryption_algs", args.cipher),
                     ("mac_algs", args.mac), ("compression_algs", args.compression)):
        if arg:
            options[opt] = names(arg)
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
    args = p.parse_args()
    try:
        asyncio.run(serve(args))
    except (ValueError, asyncssh.Error) as e:
        print(f"unsupported: {e}", flush=True)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
