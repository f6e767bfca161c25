"""What the local deployment's Python services share: telling the caller which port they
listen on, then serving until they are stopped."""

import os


def announce_and_serve(server, port_file=None):
    """Prints "PORT <n>" on a line of its own (and writes n to `port_file` when given,
    atomically), then serves until interrupted or terminated."""
    port = server.server_address[1]
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(port_file + ".tmp", port_file)
    print("PORT %d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
