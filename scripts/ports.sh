# Sourced by the throwaway-server scripts: picking a loopback port for a new listener.
# A port is taken when any socket holds it, not only a listener: a client's outgoing
# connection on that port makes a later bind fail too. Ports are picked below the range the
# kernel hands out to outgoing connections, so the many connections of a test run rarely
# land on one; a server that still cannot bind is retried on the next port.

# Whether any TCP socket uses local port $1 (from /proc, so no extra tool is needed).
port_in_use() {
    hex=$(printf '%04X' "$1")
    awk -v p=":$hex" 'NR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Whether process $1 listens on TCP port $2: a listener of another process on the same port
# does not count, since it may have taken the port just before this one tried.
listens_on() {
    hex=$(printf '%04X' "$2")
    inodes=$(awk -v p=":$hex" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null)
    for inode in $inodes; do
        ls -l "/proc/$1/fd" 2>/dev/null | grep -q "socket:\[$inode\]" && return 0
    done
    return 1
}

# The first free port at or after $1.
free_port() {
    port=$1
    while port_in_use "$port"; do
        port=$((port + 1))
    done
    echo "$port"
}
