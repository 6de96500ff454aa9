#!/bin/sh
# Remakes the certificates of the user-authentication tests: a throwaway CA (its private half
# is deleted) signs the private-key fixtures' ed25519 and RSA keys for the principal "alice",
# and an ecdsa key of its own that belongs to none of them.
set -e
cd "$(dirname "$0")"
keys=../keys/private
rm -f ca ca.pub *-cert.pub other_ecdsa*
ssh-keygen -q -t ed25519 -N '' -C "userauth ca" -f ca
ssh-keygen -q -t ecdsa -N '' -C other -f other_ecdsa
for k in ed25519 rsa2048; do
    cp "$keys/src_$k.pub" "$k.pub"
    ssh-keygen -q -s ca -I "$k-id" -n alice "$k.pub"
    rm "$k.pub"
done
ssh-keygen -q -s ca -I other-id -n alice other_ecdsa.pub
rm -f ca other_ecdsa other_ecdsa.pub
