#!/usr/bin/env bash
# Makes the test-only root and the test site's certificate in <folder>:
#   ca.pem            the test root (the client and the webview trust it in a test build)
#   server.pem/.key   the site's certificate for localhost, 127.0.0.1 and ::1, signed by it
#   untrusted.pem/.key a certificate for the same names that no root vouches for
# Does nothing when they all exist.
set -euo pipefail
dir=${1:?usage: make_ca.sh <folder>}
mkdir -p "$dir"
cd "$dir"
if [ -s ca.pem ] && [ -s server.pem ] && [ -s server.key ] && [ -s untrusted.pem ] && [ -s untrusted.key ]; then
  exit 0
fi
# Several test programs may ask at once: one makes the files, the others wait for it.
exec 9>.make_ca.lock
flock 9
if [ -s ca.pem ] && [ -s server.pem ] && [ -s server.key ] && [ -s untrusted.pem ] && [ -s untrusted.key ]; then
  exit 0
fi
tmp=$(mktemp -d .tmp.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/leaf.cnf" <<'EOF'
[req]
distinguished_name = dn
[dn]
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF
gen() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

gen "$tmp/ca.key"
openssl req -x509 -new -key "$tmp/ca.key" -sha256 -days 3650 -subj "/CN=Tarvel Test Root" \
  -config "$tmp/leaf.cnf" -extensions ca -out "$tmp/ca.pem"
gen "$tmp/server.key"
openssl req -new -key "$tmp/server.key" -subj "/CN=localhost" -config "$tmp/leaf.cnf" -out "$tmp/server.csr"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 825 -sha256 -extfile "$tmp/leaf.cnf" -extensions leaf -out "$tmp/server.pem" 2>/dev/null

gen "$tmp/untrusted.key"
openssl req -x509 -new -key "$tmp/untrusted.key" -sha256 -days 825 -subj "/CN=localhost" \
  -config "$tmp/leaf.cnf" -extensions leaf -out "$tmp/untrusted.pem"

chmod 600 "$tmp"/*.key
# The root's key is not kept: nothing else is ever signed with it.
for f in server.key server.pem untrusted.key untrusted.pem ca.pem; do mv "$tmp/$f" "$f"; done
