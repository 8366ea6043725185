"""Checks of the proxy's signer: published signature examples, and the string to
sign rebuilt from requests as they arrive on the wire; and of what it takes for
a Content-MD5 value and the body it is held against."""

import base64
import hashlib
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import httpwire  # noqa: E402
import sigproxy  # noqa: E402

with open(os.path.join(HERE, 'data', 'sigv2-vectors.json'), encoding='utf-8') as f:
    VECTORS = json.load(f)


class PublishedVectors(unittest.TestCase):
    def test_every_vector_signs_to_its_signature(self):
        self.assertGreaterEqual(len(VECTORS['vectors']), 10)
        for v in VECTORS['vectors']:
            with self.subTest(v['what']):
                self.assertEqual(sigproxy.sign(VECTORS['secret_access_key'], v['string_to_sign']),
                                 v['signature'])


def vector(fragment):
    for v in VECTORS['vectors']:
        if fragment in v['what']:
            return v['string_to_sign']
    raise KeyError(fragment)


class StringToSignFromRequest(unittest.TestCase):
    """The string to sign the proxy derives from a received request."""

    CASES = [
        # (what, method, target, header fields in received order, expected or vector key)
        ('virtual-host GET names the bucket from Host', 'GET', '/photos/puppy.jpg',
         [('Host', ' johnsmith.s3.amazonaws.com'), ('Date', ' Tue, 27 Mar 2007 19:36:42 +0000')],
         None, 'object GET, virtual-host'),
        ('path style: bucket in the path, numeric Host names none', 'GET',
         '/johnsmith/photos/puppy.jpg',
         [('Host', ' 127.0.0.1:9000'), ('Date', ' Tue, 27 Mar 2007 19:36:42 +0000')],
         None, 'object GET, virtual-host'),
        ('BUCKET.localhost is virtual-host style', 'GET', '/photos/puppy.jpg',
         [('Host', ' johnsmith.localhost:9000'), ('Date', ' Tue, 27 Mar 2007 19:36:42 +0000')],
         None, 'object GET, virtual-host'),
        ('listing query parameters are not signed', 'GET',
         '/johnsmith/?prefix=photos&max-keys=50&marker=puppy',
         [('Host', ' 127.0.0.1'), ('Date', ' Tue, 27 Mar 2007 19:42:41 +0000')],
         None, 'bucket listing'),
        ('?acl belongs to the resource', 'GET', '/johnsmith/?acl',
         [('Host', ' 127.0.0.1'), ('Date', ' Tue, 27 Mar 2007 19:44:46 +0000')],
         None, 'sub-resource ?acl'),
        ('x-amz headers lower-cased, sorted, repeats joined in received order, outer blanks gone',
         'PUT', '/db-backup.dat.gz',
         [('User-Agent', ' curl/7.15.5'), ('Host', ' static.johnsmith.net:8080'),
          ('Date', ' Tue, 27 Mar 2007 21:06:08 +0000'), ('x-amz-acl', ' public-read'),
          ('content-type', ' application/x-download'),
          ('Content-MD5', ' 4gJE4saaMU4BqNR0kLY+lw=='),
          ('X-Amz-Meta-ReviewedBy', ' joe@johnsmith.net'),
          ('X-Amz-Meta-ReviewedBy', ' jane@johnsmith.net'),
          ('X-Amz-Meta-FileChecksum', ' 0x02661779'),
          ('X-Amz-Meta-ChecksumAlgorithm', '\tcrc32  '),
          ('Content-Disposition', ' attachment; filename=database.dat'),
          ('Content-Encoding', ' gzip'), ('Content-Length', ' 5913339')],
         None, 'upload with x-amz headers'),
        ('raw path kept: encoding and its case are not normalised', 'GET',
         '/dictionary/fran%C3%A7ais/pr%c3%a9f%c3%a8re',
         [('Host', ' 127.0.0.1'), ('Date', ' Wed, 28 Mar 2007 01:49:49 +0000')],
         None, 'resource taken literally'),
        ('x-amz-date empties the Date line and is signed', 'PUT', '/b/k',
         [('Host', ' 127.0.0.1'), ('Date', ' Wed, 28 Mar 2007 01:49:49 +0000'),
          ('x-amz-date', ' Thu, 01 Jan 2026 00:00:00 GMT'),
          ('x-amz-storage-class', ' REDUCED_REDUNDANCY'), ('Content-Type', ' text/html')],
         'PUT\n\ntext/html\n\nx-amz-date:Thu, 01 Jan 2026 00:00:00 GMT\n'
         'x-amz-storage-class:REDUCED_REDUNDANCY\n/b/k', None),
        ('sub-resources sorted, values kept raw, other parameters dropped', 'GET',
         '/b/k?versionId=3%2F&x=1&acl&response-content-type=text%2Fplain',
         [('Host', ' 127.0.0.1'), ('x-amz-date', ' D')],
         'GET\n\n\n\nx-amz-date:D\n/b/k?acl&response-content-type=text%2Fplain&versionId=3%2F',
         None),
        ('a folded value is unfolded without a space', 'PUT', '/b/k',
         [('Host', ' 127.0.0.1'), ('x-amz-date', ' D'),
          ('x-amz-meta-long', ' first part  \r\n   second part')],
         'PUT\n\n\n\nx-amz-date:D\nx-amz-meta-long:first partsecond part\n/b/k', None),
    ]

    def test_string_to_sign(self):
        for what, method, target, fields, expected, vector_key in self.CASES:
            with self.subTest(what):
                if vector_key is not None:
                    expected = vector(vector_key)
                self.assertEqual(sigproxy.string_to_sign(method, target, fields), expected)


class Verdicts(unittest.TestCase):
    KEY, SECRET = 'AKIAIOSFODNN7EXAMPLE', VECTORS['secret_access_key']
    FIELDS = [('Host', ' 127.0.0.1'), ('Date', ' Tue, 27 Mar 2007 19:36:42 +0000')]
    TARGET = '/johnsmith/photos/puppy.jpg'

    def verdict(self, authorization_fields):
        return sigproxy.check_request('GET', self.TARGET, self.FIELDS + authorization_fields,
                                      self.KEY, self.SECRET)

    def test_right_signature_is_accepted(self):
        self.assertIsNone(self.verdict([('Authorization', ' AWS %s:bWq2s1WEIj+Ydj0vQ697zp+IXMU='
                                         % self.KEY)]))

    def test_rejections(self):
        cases = [
            ('wrong signature', [('Authorization', ' AWS %s:AAAAs1WEIj+Ydj0vQ697zp+IXMU=' % self.KEY)],
             'SignatureDoesNotMatch'),
            ('no Authorization', [], 'SignatureDoesNotMatch'),
            ('not the AWS scheme', [('Authorization', ' Basic Zm9vOmJhcg==')], 'SignatureDoesNotMatch'),
            ('no signature part', [('Authorization', ' AWS %s' % self.KEY)], 'SignatureDoesNotMatch'),
            ('empty signature', [('Authorization', ' AWS %s:' % self.KEY)], 'SignatureDoesNotMatch'),
            ('two Authorization headers',
             [('Authorization', ' AWS %s:bWq2s1WEIj+Ydj0vQ697zp+IXMU=' % self.KEY)] * 2,
             'SignatureDoesNotMatch'),
            ('unknown key id', [('Authorization', ' AWS AKIAOTHER:bWq2s1WEIj+Ydj0vQ697zp+IXMU=')],
             'InvalidAccessKeyId'),
        ]
        for what, auth, code in cases:
            with self.subTest(what):
                verdict = self.verdict(auth)
                self.assertIsNotNone(verdict)
                self.assertEqual(verdict[0], code)

    def test_rejection_shows_what_was_signed(self):
        details = dict(self.verdict([('Authorization', ' AWS %s:xyz' % self.KEY)])[2])
        self.assertEqual(details['StringToSign'], vector('object GET, virtual-host'))
        self.assertEqual(details['SignatureProvided'], 'xyz')
        self.assertTrue(details['StringToSignBytes'].startswith('47 45 54 0a'))


class ContentMd5(unittest.TestCase):
    def test_only_base64_of_sixteen_bytes_names_a_digest(self):
        digest = hashlib.md5(b'body').digest()
        cases = [
            ('canonical', base64.b64encode(digest).decode(), digest),
            ('15 bytes', base64.b64encode(digest[:15]).decode(), None),
            ('17 bytes', base64.b64encode(digest + b'x').decode(), None),
            ('padding missing', base64.b64encode(digest).decode().rstrip('='), None),
            ('character outside the alphabet', '*' + base64.b64encode(digest).decode()[1:], None),
            ('hex digest', hashlib.md5(b'body').hexdigest(), None),
            ('empty', '', None),
            ('non-latin-1 text', '\u20ac' * 24, None),
        ]
        for what, value, expected in cases:
            with self.subTest(what):
                self.assertEqual(sigproxy.expected_digest(value), expected)

    def test_chunked_body_digest_covers_the_payload_and_spool_keeps_the_framing(self):
        wire = b'5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nx-trailer: t\r\n\r\nNEXT'
        conn = httpwire.Conn(None)
        conn.buf += wire
        conn.eof = True
        spooled, payload = [], []
        total = httpwire.copy_body(conn, 'chunked', 0, spooled.append, payload=payload.append)
        self.assertEqual(total, 11)
        self.assertEqual(b''.join(payload), b'hello world')
        self.assertEqual(b''.join(spooled), wire[:-4])
        self.assertEqual(bytes(conn.buf), b'NEXT')


if __name__ == '__main__':
    unittest.main()
