#!/usr/bin/env python3
"""Records what a program writes to its terminal: record.py COLSxROWS OUT -- PROGRAM ARGS...
Keystrokes to send are read from the environment variable KEYS as a Python string literal list
of (delay_seconds, text) pairs; the program is killed after the last one."""
import ast, fcntl, os, pty, select, signal, struct, sys, termios, time

size, out = sys.argv[1], sys.argv[2]
argv = sys.argv[sys.argv.index('--') + 1:]
cols, rows = map(int, size.split('x'))
keys = ast.literal_eval(os.environ.get('KEYS', '[]'))
pid, fd = pty.fork()
if pid == 0:
    os.environ['TERM'] = 'xterm'
    os.environ['LANG'] = 'C.UTF-8'
    os.execvp(argv[0], argv)
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack('HHHH', rows, cols, 0, 0))
data = b''

def pump(seconds):
    global data
    end = time.time() + seconds
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return False
            if not chunk:
                return False
            data += chunk
    return True

pump(0.5)
for delay, text in keys:
    os.write(fd, text.encode())
    if not pump(delay):
        break
try:
    os.kill(pid, signal.SIGKILL)
except ProcessLookupError:
    pass
open(out, 'wb').write(data)
