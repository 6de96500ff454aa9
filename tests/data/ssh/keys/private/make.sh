#!/bin/sh
# Remakes the private-key fixtures of this folder: source keys from OpenSSH's ssh-keygen
# (src_*, kept for the tests' public-line and fingerprint checks), then the writer's own-format
# and SSH-1 files and the broken variants in bad/. The passphrase of encrypted files is
# "correct horse".
set -e
cd "$(dirname "$0")"
rm -rf src_* ed448.pub *.vkf ssh1.* bad
for row in ed25519:ed25519: ecdsa256:ecdsa:256 ecdsa384:ecdsa:384 ecdsa521:ecdsa:521 rsa2048:rsa:2048 dsa:dsa:1024; do
    name=${row%%:*}; rest=${row#*:}; type=${rest%%:*}; bits=${rest#*:}
    if [ -n "$bits" ]; then
        ssh-keygen -q -t "$type" -b "$bits" -N '' -C "$name key" -f "src_$name"
    else
        ssh-keygen -q -t "$type" -N '' -C "$name key" -f "src_$name"
    fi
done
ssh-keygen -q -t ecdsa -N '' -m PEM -C pem -f src_pem_ecdsa
rm -f src_pem_ecdsa.pub
/usr/bin/python3 ../../../../ssh/keygen/write_vkf.py fixtures .
