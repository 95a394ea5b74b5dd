# shellcheck shell=sh disable=SC2034
# The Debian archive apt on this machine uses, for the commands that make a
# root with debootstrap; sourced, never run, from the top of the checkout:
#   archive_mirror         its URL: the first Debian archive in apt's sources
#                          (not the security archive), or nothing
#   archive_split URL      archive_host and archive_port, for the relay
#                          (tools/lib/archive-relay.py); fails unless http://

archive_mirror() {
    {
        cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs: *//p' | tr ' ' '\n'
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p'
    } | grep -v -e security -e '^$' | grep '/debian/*$' | head -n 1
}

archive_split() {
    case "$1" in
        http://*) ;;
        *) return 1 ;;
    esac
    archive_hostport=$(echo "$1" | sed 's|^http://||; s|/.*||')
    archive_host=${archive_hostport%:*}
    archive_port=80
    [ "$archive_host" = "$archive_hostport" ] || archive_port=${archive_hostport##*:}
}
