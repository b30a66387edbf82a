#!/usr/bin/env bash
# The Windows agent over TLS (SChannel) under Wine, against openssl s_server on loopback as a
# mutual-TLS collector: the version frame arrives through TLS 1.2 with the agent's certificate
# from a PFX file and from PEM files; a collector from another authority, for another address or
# for clients only, a collector that wants a certificate the agent lacks, a wrong PFX password, a
# PEM key of another certificate and an EC key are each refused with their line; no key of the
# agent's stays behind. Then tarn_tests.exe's slow-link case, against slow_tls_reader.py.
#   scripts/wine-tls-test.sh <windows-build-dir>
set -euo pipefail

build_dir=$(cd "${1:?usage: wine-tls-test.sh <windows-build-dir>}" && pwd)
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
work=$(mktemp -d /tmp/tarn-wine-tls.XXXXXX)
cp "$build_dir/agent.exe" "$work/"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
server=
readers=()
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    [ "${#readers[@]}" -eq 0 ] || kill "${readers[@]}" 2>/dev/null || true
    exec 3>&- || true
    rm -rf "$work"
}
trap cleanup EXIT

# A private authority, another one, and certificates from them; keys never leave $work.
cd "$work"
authority() { openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" \
    -subj "/CN=$1" -days 2 2>/dev/null; }
issue() {  # name authority subjectAltName extendedKeyUsage
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=%s\n' "$3" "$4" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
authority ca
authority other
issue collector ca IP:127.0.0.1 serverAuth
issue stranger other IP:127.0.0.1 serverAuth
issue elsewhere ca IP:127.0.0.2 serverAuth
issue client-only ca IP:127.0.0.1 clientAuth
# Wine's PFX import spoils an RSA key whose private exponent or CRT values have leading zero
# bytes (about one key in twenty): the agent's key is made until it has none. The PEM import
# keeps them: its run takes the same primes with a public exponent that makes d a byte short.
full_length() {
    openssl rsa -in "$1" -traditional -outform DER 2>/dev/null | openssl asn1parse -inform DER |
        awk -F: '/INTEGER/ { n++; b = length($NF) / 2
            if ((n == 4 && b < 256) || (n > 6 && b < 128)) short = 1 } END { exit short }'
}
short_exponent() {  # in.key out.key
    openssl rsa -in "$1" -noout -text | python3 -c '
import base64, math, re, sys, textwrap
p, q = (int(re.sub(r"[^0-9a-f]", "", m), 16)
        for m in re.findall(r"prime[12]:\n((?:\s+[0-9a-f:]+\n)+)", sys.stdin.read()))
n, phi, e = p * q, (p - 1) * (q - 1), 65537
while math.gcd(e, phi) != 1 or pow(e, -1, phi) >> (n.bit_length() - 8) != 0:
    e += 2
d = pow(e, -1, phi)
def der(tag, body):
    size = len(body).to_bytes(4, "big").lstrip(b"\0")
    return bytes([tag]) + (size if len(body) < 128 else bytes([0x80 | len(size)]) + size) + body
key = der(0x30, b"".join(der(2, v.to_bytes(v.bit_length() // 8 + 1, "big"))
                         for v in (0, n, e, d, p, q, d % (p - 1), d % (q - 1), pow(q, -1, p))))
print("-----BEGIN RSA PRIVATE KEY-----", *textwrap.wrap(base64.b64encode(key).decode(), 64),
      "-----END RSA PRIVATE KEY-----", sep="\n")' >"$2"
}
for _ in $(seq 20); do
    issue agent ca DNS:agent clientAuth
    full_length agent.key && break
done
openssl pkcs12 -export -in agent.pem -inkey agent.key -out agent.pfx -passout pass:pfx-secret
short_exponent agent.key short.key
openssl req -new -key short.key -subj /CN=agent | openssl x509 -req -CA ca.pem -CAkey ca.key \
    -days 2 -extfile agent.ext -out short.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key 2>/dev/null
# s_server ends its connection when its input ends: a FIFO held open here keeps it going.
mkfifo hold
exec 3<>hold

port=$((20000 + RANDOM % 20000))
# run certificate agent-settings: the agent (tls-* lines, printf text) against a TLS 1.2 s_server
# that requires a client certificate from ca, until the version frame arrives or the connect fails.
run() {
    rm -rf log received server.err && mkdir log
    openssl s_server -tls1_2 -Verify 1 -CAfile ca.pem -cert "$1.pem" -key "$1.key" \
        -accept "127.0.0.1:$port" -quiet <&3 >received 2>server.err &
    server=$!
    for _ in $(seq 50); do
        ss -ltn | grep -q "127.0.0.1:$port " && break
        sleep 0.1
    done
    printf 'logging on\ntarget 127.0.0.1:%s 5\ntls on\ntls-ca ca.pem\n' "$port" >agent.conf
    printf "$2" >>agent.conf
    (exec timeout 90 wine agent.exe agent.conf </dev/null >agent.out 2>&1) &
    local agent=$!
    for _ in $(seq 300); do
        [ "$(stat -c %s received)" -ge 10 ] && break
        grep -q "Connect to .* failed" log/dns-logger.log 2>/dev/null && break
        sleep 0.2
    done
    kill -INT "$agent" 2>/dev/null || true  # the console's Ctrl+C, through timeout
    wait "$agent" || true
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
}
received() { od -An -tx1 received | tr -d ' \n'; }
refused() {  # case words
    local line
    line=$(tr -d '\r' <log/dns-logger.log | grep -m1 "ERROR - Connect to 127.0.0.1:$port failed" ||
        true)
    case $line in
        *"failed: $2"*) ;;  # the cause's words straight after, as on Linux
        *) fail "$1: expected a connect failure saying '$2', got '${line:-no such line}'" ;;
    esac
    [ ! -s received ] || fail "$1: the collector received $(received)"
}

accepted() {  # case
    [ "$(received)" = "0000000601332e372e31" ] ||
        fail "$1: received '$(received)', expected the version frame 00 00 00 06 01 33 2E 37 2E 31"
    grep -q "depth=0 CN = agent" server.err || fail "$1: s_server saw no agent certificate"
    grep -q "Connected to 127.0.0.1:$port" log/dns-logger.log || fail "$1: no 'Connected' line"
}

pfx='tls-cert agent.pfx\ntls-cert-password pfx-secret\n'
run collector "$pfx"
accepted "mutual TLS with a PFX"
run collector 'tls-cert short.pem\ntls-key short.key\n'
accepted "mutual TLS with PEM files"

run stranger "$pfx"
refused "another authority" "the collector's certificate is not from a trusted authority"
run elsewhere "$pfx"
refused "another address" "the collector's certificate is not for 127.0.0.1 (set tls-server-name"
run client-only "$pfx"
refused "no serverAuth" "the collector's certificate is not for a server (its extended key usage lacks serverAuth)"
run collector ""
refused "no client certificate" \
    "the collector requires a client certificate (set tls-cert and tls-key)"
run collector 'tls-cert agent.pfx\ntls-cert-password wrong-password\n'
refused "wrong PFX password" "cannot use tls-cert agent.pfx: wrong password or not a PFX file"
run collector 'tls-cert agent.pem\ntls-key stranger.key\n'
refused "another certificate's key" \
    "cannot use tls-key stranger.key: not the key of the certificate in tls-cert"
run collector 'tls-cert agent.pem\ntls-key ec.key\n'
refused "an EC key" "cannot use tls-key ec.key: an EC key: on Windows give an RSA key"

# Every key the agent imported (from the PFX, from the PEM key) was deleted again: Wine's
# rsaenh keeps containers in the registry, beside its own "root".
left=$(for hive in HKCU HKLM; do timeout 60 wine reg query "$hive\\Software\\Wine\\Crypto\\RSA" \
    </dev/null 2>/dev/null | tr -d '\r' | grep -i '\\RSA\\' | grep -vi '\\RSA\\root$'; done || true)
[ -z "$left" ] || fail "key containers left behind: $left"

# The slow link through SChannel: many records (some larger than one TLS record) to readers
# at about 300 KB/s, one that keeps reading and one that stalls.
for name in moving stalled; do
    mkdir "$name" && ln -s ../ca.pem ../collector.pem ../collector.key "$name/"
done
moving_port=$((port + 1)) stalled_port=$((port + 2))
python3 "$source_dir/tests/slow_tls_reader.py" "$work/moving" "$moving_port" 300000 0 1 &
readers+=($!)
python3 "$source_dir/tests/slow_tls_reader.py" "$work/stalled" "$stalled_port" 300000 150000 2 &
readers+=($!)
for _ in $(seq 50); do
    [ "$(ss -ltn | grep -c -E "127.0.0.1:($moving_port|$stalled_port) ")" -eq 2 ] && break
    sleep 0.1
done
(cd "$build_dir/tests" && TARN_SLOW_READERS="$work $moving_port $stalled_port" \
    timeout 300 wine tarn_tests.exe --gtest_filter='WineTls.*' </dev/null >"$work/slow.out" 2>&1) ||
    fail "slow link: $(tr -d '\r' <"$work/slow.out" | grep -E 'Failure|Expected|Which is|FAILED' |
        head -20)"
grep -q '\[  PASSED  \] 1 test' "$work/slow.out" || fail "slow link: the case did not run and pass"
kill "${readers[@]}" 2>/dev/null || true

[ "$failures" -eq 0 ] && echo "== Windows TLS under Wine: all checks passed"
exit "$failures"
