"""Puts one local file into the loopback S3 server with botocore.

Usage: s3put.py ENDPOINT BUCKET KEY PATH
"""
import sys

import botocore.session
from botocore.config import Config


def main():
    endpoint, bucket, key, path = sys.argv[1:5]
    session = botocore.session.get_session()
    client = session.create_client(
        "s3", region_name="us-east-1", endpoint_url=endpoint,
        aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
    with open(path, "rb") as f:
        client.put_object(Bucket=bucket, Key=key, Body=f.read())
    head = client.head_object(Bucket=bucket, Key=key)
    with open(path, "rb") as f:
        size = len(f.read())
    if head["ContentLength"] != size:
        sys.exit("%s: stored %d bytes of %d" % (key, head["ContentLength"], size))


if __name__ == "__main__":
    main()
