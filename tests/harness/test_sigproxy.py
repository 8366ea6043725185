"""Checks of the proxy's signers (versions 2 and 4): published signature examples,
the string to sign and the canonical request rebuilt from requests as they
arrive on the wire, the answers to requests signed wrongly; and of what it takes
for a Content-MD5 value, a payload hash or an aws-chunked body."""

import base64
import calendar
import hashlib
import io
import json
import os
import sys
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import httpwire  # noqa: E402
import sigproxy  # noqa: E402

# The published signing examples, kept byte for byte in tests/data.
TESTDATA = os.path.join(HERE, '..', 'data')
with open(os.path.join(TESTDATA, 'sigv2-vectors.json'), encoding='utf-8') as f:
    VECTORS = json.load(f)
with open(os.path.join(TESTDATA, 'sigv4-vectors.json'), encoding='utf-8') as f:
    V4 = json.load(f)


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


class SessionTokens(unittest.TestCase):
    """What the proxy answers for the token of temporary keys, in a header or a
    pre-signed URL, told one or not."""

    def test_token_verdicts(self):
        key = 'ASIAEXAMPLE'
        header = lambda t: [('x-amz-security-token', ' %s ' % t)]
        cases = [
            # (what, target, fields, expected token, code or None)
            ('the expected token', '/b/k', header('tok/en+=='), 'tok/en+==', None),
            ('no token, none expected', '/b/k', [], None, None),
            ('no token for temporary keys', '/b/k', [], 'tok', 'InvalidAccessKeyId'),
            ('another token', '/b/k', header('other'), 'tok', 'InvalidToken'),
            ('a prefix of it', '/b/k', header('to'), 'tok', 'InvalidToken'),
            ('two tokens', '/b/k', header('tok') + header('tok'), 'tok', 'InvalidToken'),
            ('a token for long-lived keys', '/b/k', header('tok'), None, 'InvalidToken'),
            ('pre-signed URL with it', '/b/k?X-Amz-Security-Token=a%2Bb', [], 'a+b', None),
            ('pre-signed URL with another', '/b/k?X-Amz-Security-Token=ab', [], 'a+b',
             'InvalidToken'),
        ]
        for what, target, fields, expected, code in cases:
            with self.subTest(what):
                verdict = sigproxy.check_token(target, fields, key, expected)
                self.assertEqual(verdict and verdict[0], code)
                if code:
                    self.assertIn(code, sigproxy.STATUS)
        self.assertEqual(sigproxy.STATUS['InvalidToken'][0], 400)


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


def v4_fields(case):
    return [(n, ' ' + v) for n, v in case['headers']] + [
        ('Authorization', ' ' + case['authorization'])]


class V4PublishedVectors(unittest.TestCase):
    SIGNED_AT = calendar.timegm((2013, 5, 24, 0, 0, 0))

    def verify(self, method, target, fields, **kw):
        return sigproxy.verify(method, target, fields, V4['access_key_id'],
                               V4['secret_access_key'], V4['region'], **kw)[0]

    def test_every_case_comes_out_exactly_and_is_accepted(self):
        self.assertGreaterEqual(len(V4['cases']), 4)
        key = sigproxy.v4_signing_key(V4['secret_access_key'], V4['amz_date'][:8], V4['region'])
        for case in V4['cases']:
            with self.subTest(case['name']):
                canonical = sigproxy.canonical_request_v4(
                    case['method'], case['path'], case['headers'], case['signed_headers'],
                    case['payload_hash'])
                self.assertEqual(canonical, case['canonical_request'])
                sts = sigproxy.v4_string_to_sign(
                    V4['amz_date'], sigproxy.v4_scope(V4['amz_date'][:8], V4['region']), canonical)
                self.assertEqual(sts, case['string_to_sign'])
                self.assertEqual(sigproxy.v4_sign(key, sts), case['signature'])
                self.assertIsNone(self.verify(case['method'], case['path'], v4_fields(case)))

    def test_presigned_url_is_accepted_until_it_expires(self):
        p = V4['presigned']
        target = '/' + p['url'].split('://', 1)[1].split('/', 1)[1]
        fields = [('Host', ' ' + p['host'])]
        self.assertIsNone(self.verify('GET', target, fields, now=self.SIGNED_AT + 60))
        late = self.verify('GET', target, fields, now=self.SIGNED_AT + p['expires'] + 1)
        self.assertEqual(late[:2], ('AccessDenied', 'Request has expired'))
        tampered = self.verify('GET', target.replace('/test.txt', '/other.txt'), fields,
                               now=self.SIGNED_AT + 60)
        self.assertEqual(tampered[0], 'SignatureDoesNotMatch')
        details = dict(tampered[2])
        self.assertEqual(details['CanonicalRequest'],
                         p['canonical_request'].replace('/test.txt', '/other.txt'))
        too_long = self.verify('GET', target.replace('X-Amz-Expires=86400',
                                                     'X-Amz-Expires=604801'), fields)
        self.assertEqual(too_long[0], 'AuthorizationQueryParametersError')

    def test_refusals_are_the_stores_own(self):
        case = next(c for c in V4['cases'] if c['name'] == 'put-object')
        fields = v4_fields(case)

        def with_field(name, value):
            return [(n, value if n == name else v) for n, v in fields]
        auth = ' ' + case['authorization']
        cases = [
            ('a signed header changed', with_field('x-amz-storage-class', ' STANDARD'),
             'SignatureDoesNotMatch', None),
            ('another region in the credential',
             with_field('Authorization', auth.replace('/us-east-1/', '/eu-west-1/')),
             'AuthorizationHeaderMalformed', ('Region', 'us-east-1')),
            ('another key id', with_field('Authorization', auth.replace('AKIAIOSFODNN7EXAMPLE',
                                                                        'AKIAOTHER')),
             'InvalidAccessKeyId', ('AWSAccessKeyId', 'AKIAOTHER')),
            ('credential date not the request date', with_field('x-amz-date', ' 20130525T000000Z'),
             'AuthorizationHeaderMalformed', None),
            ('an x-amz header left unsigned', fields + [('x-amz-acl', ' public-read')],
             'AccessDenied', ('HeadersNotSigned', 'x-amz-acl')),
            ('no payload hash', [f for f in fields if f[0] != 'x-amz-content-sha256'],
             'InvalidRequest', None),
            ('a payload hash that is none', with_field('x-amz-content-sha256', ' 12ab'),
             'InvalidArgument', None),
            ('Signature part missing',
             with_field('Authorization', auth.split(',Signature=')[0]),
             'AuthorizationHeaderMalformed', None),
        ]
        for what, request_fields, code, detail in cases:
            with self.subTest(what):
                verdict = self.verify('PUT', case['path'], request_fields)
                self.assertIsNotNone(verdict)
                self.assertEqual(verdict[0], code)
                self.assertIn(code, sigproxy.STATUS)
                if detail:
                    self.assertIn(detail, verdict[2])
        mismatch = dict(self.verify('PUT', case['path'], cases[0][1])[2])
        self.assertIn('x-amz-storage-class:STANDARD\n', mismatch['CanonicalRequest'])
        self.assertTrue(mismatch['StringToSign'].startswith('AWS4-HMAC-SHA256\n'))

    def test_v2_refused_only_when_asked(self):
        fields = [('Host', ' 127.0.0.1'), ('Date', ' Tue, 27 Mar 2007 19:36:42 +0000'),
                  ('Authorization', ' AWS %s:bWq2s1WEIj+Ydj0vQ697zp+IXMU=' % V4['access_key_id'])]
        target = '/johnsmith/photos/puppy.jpg'
        args = ('GET', target, fields, V4['access_key_id'], VECTORS['secret_access_key'])
        self.assertIsNone(sigproxy.verify(*args)[0])
        refused = sigproxy.verify(*args, refuse_v2=True)[0]
        self.assertEqual(refused[:2], ('InvalidRequest', 'The authorization mechanism you have '
                                       'provided is not supported. Please use AWS4-HMAC-SHA256.'))


class V4CanonicalRequest(unittest.TestCase):
    def test_path_query_and_headers(self):
        cases = [
            # (what, target, header fields, signed headers, expected canonical lines 2-4)
            ('path kept as received: escapes, dot segments, double slashes',
             '/b/a%2Bb/../c//d%2f', [('Host', ' h')], ['host'],
             '/b/a%2Bb/../c//d%2f\n\nhost:h\n'),
            ('bytes not allowed raw are encoded once', '/b/k$ey+1', [('Host', ' h')], ['host'],
             '/b/k%24ey%2B1\n\nhost:h\n'),
            ('empty path is the root', '', [('Host', ' h')], ['host'], '/\n\nhost:h\n'),
            ('query decoded, encoded again and sorted; bare names get "="',
             '/b?prefix=a%20b&marker=%7e&max-keys=2&acl&delimiter=/',
             [('Host', ' h')], ['host'],
             '/b\nacl=&delimiter=%2F&marker=~&max-keys=2&prefix=a%20b\nhost:h\n'),
            ('values trimmed, blanks squeezed, repeats joined, folds unfolded',
             '/b', [('Host', ' h'), ('X-Amz-Meta-A', '  one   two '), ('x-amz-meta-a', '\tthree'),
                    ('x-amz-meta-b', ' first\r\n  second')],
             ['host', 'x-amz-meta-a', 'x-amz-meta-b'],
             '/b\n\nhost:h\nx-amz-meta-a:one two,three\nx-amz-meta-b:first second\n'),
        ]
        for what, target, fields, signed, expected in cases:
            with self.subTest(what):
                canonical = sigproxy.canonical_request_v4('GET', target, fields, signed, 'P')
                self.assertEqual(canonical, 'GET\n' + expected + '\n' + ';'.join(signed) + '\nP')


class AwsChunkedBodies(unittest.TestCase):
    # The chunked upload example of the S3 documentation: 66,560 bytes of "a" in
    # a 64 KiB chunk and a 1 KiB chunk, seeded by the request's own signature.
    SEED = '4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9'
    CHUNK_SIGNATURES = ['ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648',
                        '0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497',
                        'b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9']

    def auth(self):
        return dict(signing_key=sigproxy.v4_signing_key(V4['secret_access_key'], '20130524',
                                                        'us-east-1'),
                    amz_date='20130524T000000Z', scope='20130524/us-east-1/s3/aws4_request',
                    seed=self.SEED)

    def wire(self, signatures):
        out = b''
        for data, sig in zip((b'a' * 65536, b'a' * 1024, b''), signatures):
            out += b'%x;chunk-signature=%s\r\n' % (len(data), sig.encode()) + data + b'\r\n'
        return out

    def decode(self, wire, auth):
        body = []
        trailers = sigproxy.AwsChunked(io.BytesIO(wire), body.append, auth).run()
        return b''.join(body), trailers

    def test_signed_chunks_decode_to_the_payload(self):
        body, _ = self.decode(self.wire(self.CHUNK_SIGNATURES), self.auth())
        self.assertEqual(body, b'a' * 66560)

    def test_a_chunk_signed_wrongly_is_refused(self):
        signatures = list(self.CHUNK_SIGNATURES)
        signatures[1] = signatures[1][::-1]
        with self.assertRaises(sigproxy.Refusal) as caught:
            self.decode(self.wire(signatures), self.auth())
        self.assertEqual(caught.exception.verdict[0], 'SignatureDoesNotMatch')

    def test_unsigned_chunks_with_a_checksum_trailer(self):
        data = b'hello, world'
        crc = base64.b64encode(zlib.crc32(data).to_bytes(4, 'big')).decode()
        wire = b'5\r\nhello\r\n7\r\n, world\r\n0\r\nx-amz-checksum-crc32:%s\r\n\r\n' % crc.encode()
        body, trailers = self.decode(wire, None)
        self.assertEqual(body, data)
        self.assertEqual(trailers, [('x-amz-checksum-crc32', crc)])

        def verdict(fields, payload_hash='UNSIGNED-PAYLOAD'):
            return sigproxy.Proxy.digest_verdict(
                payload_hash, None, None, fields, hashlib.md5(data), hashlib.sha256(data),
                hashlib.sha1(data), zlib.crc32(data))
        self.assertIsNone(verdict(trailers))
        self.assertEqual(verdict([('x-amz-checksum-crc32', 'AAAAAA==')])[0], 'BadDigest')
        self.assertEqual(verdict([], hashlib.sha256(b'other').hexdigest())[0],
                         'XAmzContentSHA256Mismatch')
        self.assertIsNone(verdict([], hashlib.sha256(data).hexdigest()))

    def test_a_body_cut_short_is_incomplete(self):
        with self.assertRaises(sigproxy.Refusal) as caught:
            self.decode(b'10\r\nshort', None)
        self.assertEqual(caught.exception.verdict[0], 'IncompleteBody')


if __name__ == '__main__':
    unittest.main()
