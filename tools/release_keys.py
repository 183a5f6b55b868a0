"""Ed25519 keys and signatures for releases, by the openssl command (OpenSSL 3)."""
import os
import subprocess

# The DER form of an Ed25519 public key: this prefix, then the 32 key bytes.
PUBLIC_DER_PREFIX = bytes.fromhex("302a300506032b6570032100")


class Failure(Exception):
    pass


def openssl(*args):
    done = subprocess.run(["openssl", *args], capture_output=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise Failure("openssl %s: %s" % (args[0], done.stderr.decode().strip()))
    return done.stdout


def new_key():
    """A new private key in PEM form."""
    return openssl("genpkey", "-algorithm", "ed25519")


def public_key(key_file):
    """The public key of a private key file as 64 hex digits, what QUORVEL_UPDATE_KEY takes."""
    der = openssl("pkey", "-in", key_file, "-pubout", "-outform", "DER")
    if len(der) != len(PUBLIC_DER_PREFIX) + 32 or not der.startswith(PUBLIC_DER_PREFIX):
        raise Failure("%s is not an Ed25519 private key" % key_file)
    return der[-32:].hex()


def sign(key_file, message, scratch):
    """A plain Ed25519 signature (no pre-hashing, no context) over the message (bytes, or a
    text taken as its UTF-8 bytes) as hex, checked against the key before it is returned.
    `scratch` is a private folder."""
    path = os.path.join(scratch, "message")
    with open(path, "wb") as f:
        f.write(message.encode() if isinstance(message, str) else message)
    signature = openssl("pkeyutl", "-sign", "-rawin", "-inkey", key_file, "-in", path)
    with open(path + ".sig", "wb") as f:
        f.write(signature)
    openssl("pkeyutl", "-verify", "-rawin", "-inkey", key_file, "-in", path, "-sigfile",
            path + ".sig")
    return signature.hex()
