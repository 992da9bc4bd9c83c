#!/usr/bin/env python3
"""The plain copy's source for the Windows download benchmark.

Listens on TCP 127.0.0.1 (any free port, written to PORT_FILE once it
listens) and sends every connection the newest file of DIRECTORY whole,
then closes it. DIRECTORY is the camera stand-in's --save-dir, so the
baseline copies exactly the bytes of the picture the camera just sent.

    newest_file_server.py DIRECTORY PORT_FILE
"""
import os
import socket
import sys


def newest_file(directory):
    paths = [os.path.join(directory, name) for name in os.listdir(directory)]
    paths = [p for p in paths if os.path.isfile(p)]
    return max(paths, key=os.path.getmtime) if paths else None


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: newest_file_server.py DIRECTORY PORT_FILE")
    directory, port_file = sys.argv[1], sys.argv[2]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    with open(port_file + ".part", "w") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.rename(port_file + ".part", port_file)
    while True:
        conn, _ = server.accept()
        with conn:
            path = newest_file(directory)
            if path is None:
                continue
            with open(path, "rb") as f:
                try:
                    conn.sendfile(f)
                except OSError as e:
                    print("newest_file_server: %s" % e, file=sys.stderr)


if __name__ == "__main__":
    main()
