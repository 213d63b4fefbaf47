#!/bin/sh
# Installs what building, testing and running uptime-engine needs on Debian 12.
# Idempotent: packages already present are left alone, and nothing is fetched
# when nothing is missing. Runs as root (or through sudo when it is there).
#
#   install-deps.sh            everything the build, the tests and the tools need
#   install-deps.sh --runtime  only libyyjson0 (>= 0.10), which the packages from
#                              scripts/package.sh need and bookworm lacks; apt
#                              then resolves the rest of `apt install ./*.deb`
set -eu

mode=all
case "${1:-}" in
    "") ;;
    --runtime) mode=runtime ;;
    -h | --help)
        sed -n '2,11s/^# \{0,1\}//p' "$0"
        exit 0 ;;
    *)
        echo "install-deps.sh: unknown option '$1' (try --help)" >&2
        exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        exec sudo -E sh "$0" "$@"
    fi
    echo "install-deps.sh: run as root" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# Build, test and tool dependencies available from the system's own suites.
PACKAGES="build-essential cmake pkg-config git ca-certificates
libcurl4-openssl-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
libcpp-httplib-dev libboost-dev zlib1g-dev libcli11-dev libfmt-dev libtomlplusplus-dev libsystemd-dev
libhowardhinnant-date-dev libre2-dev libc-ares-dev libssl-dev openssl dnsmasq-base
iputils-ping iproute2 nftables util-linux locales python3 python3-venv python3-pip python3-setuptools
clang clang-format libclang-rt-14-dev chromium chromium-driver python3-selenium
prometheus prometheus-alertmanager prometheus-blackbox-exporter
systemd dpkg-dev file lintian scdoc man-db shellcheck"

missing_packages() {
    for p in "$@"; do
        status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
        case "$status" in
            *"install ok installed"*) ;;
            *) printf '%s\n' "$p" ;;
        esac
    done
}

# The Prometheus packages ship services that would listen on every interface:
# the tests and benchmarks start their own on loopback, so while this script
# installs, packaged services are kept from starting (policy-rc.d answers 101).
policy=/usr/sbin/policy-rc.d
policy_ours=0
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    policy_ours=1
fi
cleanup_policy() {
    if [ "$policy_ours" -eq 1 ]; then rm -f "$policy"; fi
}
trap cleanup_policy EXIT

lists_fetched=0
fetch_lists() {
    if [ "$lists_fetched" -eq 0 ]; then
        apt-get update -qq
        lists_fetched=1
    fi
}

missing=""
# One package name a word: the list is split on blanks on purpose.
# shellcheck disable=SC2086
if [ "$mode" = all ]; then missing=$(missing_packages $PACKAGES); fi
if [ -n "$missing" ]; then
    fetch_lists
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
fi

# yyjson 0.10: not in bookworm. Prefer the system's own suites when they carry
# it; otherwise fetch the packages (the runtime library, and for a build its
# development files) from the next release (trixie) through the Debian URIs
# already configured here, with a private apt state so the system's own
# package lists and preferences are not touched.
if [ "$mode" = runtime ]; then yyjson="libyyjson0"; else yyjson="libyyjson0 libyyjson-dev"; fi
yyjson_last=${yyjson##* }
yyjson_installed=$(dpkg-query -W -f='${Version}' "$yyjson_last" 2>/dev/null || true)
if [ -n "$(missing_packages "$yyjson_last")" ] || ! dpkg --compare-versions "$yyjson_installed" ge 0.10; then
    fetch_lists
    candidate=$(apt-cache policy "$yyjson_last" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    if [ -n "$candidate" ] && [ "$candidate" != "(none)" ] && dpkg --compare-versions "$candidate" ge 0.10; then
        apt-get install -y -qq --no-install-recommends "$yyjson_last"
    else
        work=$(mktemp -d)
        chmod 755 "$work"
        trap 'rm -rf "$work"; cleanup_policy' EXIT
        mkdir -p "$work/state/lists/partial" "$work/cache/archives/partial" "$work/etc/sources.list.d" \
            "$work/etc/preferences.d" "$work/debs"
        uris=""
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            uris=$(awk '
                /^Types:/ { deb = ($0 ~ /(^|[ \t])deb([ \t]|$)/) }
                /^URIs:/ && deb { for (i = 2; i <= NF; i++) print $i }
                /^$/ { deb = 0 }' /etc/apt/sources.list.d/debian.sources)
        fi
        if [ -z "$uris" ] && [ -f /etc/apt/sources.list ]; then
            uris=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' \
                /etc/apt/sources.list)
        fi
        # Only the main archive, not its security mirror, carries trixie itself.
        uri=$(printf '%s\n' "$uris" | grep -v -- '-security' | head -n 1)
        if [ -z "$uri" ]; then
            echo "install-deps.sh: no Debian source configured to fetch $yyjson from" >&2
            exit 1
        fi
        cat >"$work/etc/sources.list.d/trixie.sources" <<SRC
Types: deb
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
        apt_private() {
            apt-get -qq \
                -o APT::Sandbox::User=root \
                -o Dir::State="$work/state" \
                -o Dir::State::status=/var/lib/dpkg/status \
                -o Dir::Cache="$work/cache" \
                -o Dir::Etc::SourceList=/dev/null \
                -o Dir::Etc::SourceParts="$work/etc/sources.list.d" \
                -o Dir::Etc::PreferencesParts="$work/etc/preferences.d" \
                "$@"
        }
        apt_private update
        # shellcheck disable=SC2086
        (cd "$work/debs" && apt_private download $yyjson)
        apt-get install -y -qq --no-install-recommends "$work"/debs/*.deb
    fi
fi

if [ "$mode" = runtime ]; then
    echo "install-deps.sh: libyyjson0 present; install the packages with: apt install ./*.deb"
else
    echo "install-deps.sh: all dependencies present"
fi
