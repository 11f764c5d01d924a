// A client for the KestovaQvCAPIVelanto signing service, for pages. An ES module with no build
// step: import it with <script type="module">.
//
//   import { openSession } from "./velanto-client.js";
//   const session = await openSession();
//   const signature = await session.pfxSign(pfxBase64, password, "text to sign");
//   await session.verify(signature, "text to sign");   // throws when it does not verify

/** The adapter the service loads for a page (PathID). */
export const ADAPTER_PATH_ID = "5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D";
/** The oldest service version this client speaks to. */
export const MIN_SERVER_VERSION = "1.0.23.0510";
/** The service's ports, tried in this order. */
export const PORTS = [56435, 56535, 56635];

/**
 * Why a call failed.
 * - "permission": the browser does not let this page reach services on this computer (the
 *   "local network access" permission was refused).
 * - "certificate": the service cannot be reached over HTTPS: it is not running, or its
 *   certificate authority is not trusted (KestovaQvCAPIVelantoWorker -importRootCACert).
 * - "result": the service answered with a result code (see `code`), or the component refused
 *   (see `code`, its GetErrorCode).
 */
export class VelantoError extends Error {
  /**
   * @param {string} message
   * @param {"permission"|"certificate"|"result"} kind
   * @param {number} [code]
   */
  constructor(message, kind, code) {
    super(message);
    this.name = "VelantoError";
    this.kind = kind;
    this.code = code;
  }
}

/** @param {string} text @returns {string} Base64 of the text's UTF-8 bytes */
export function toBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

/** @param {string} base64 @returns {string} the UTF-8 text */
export function fromBase64(base64) {
  return new TextDecoder().decode(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
}

/** @param {ArrayBuffer|Uint8Array} bytes @returns {string} Base64 of the bytes */
export function bytesToBase64(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = "";
  for (const b of view) binary += String.fromCharCode(b);
  return btoa(binary);
}

async function localNetworkRefused() {
  try {
    const status = await navigator.permissions.query({ name: "local-network-access" });
    return status.state === "denied";
  } catch {
    return false; // a browser without that permission
  }
}

/**
 * Sends one call (a flat object of texts) and answers the decoded answer.
 * @param {Record<string, string|number>} request
 * @param {number} [port]
 * @returns {Promise<Record<string, string>>}
 */
export async function call(request, port = PORTS[0]) {
  const body = new URLSearchParams();
  const texts = Object.fromEntries(Object.entries(request).map(([k, v]) => [k, String(v)]));
  body.set("Parameter", toBase64(JSON.stringify(texts)));
  let response;
  try {
    response = await fetch(`https://localhost:${port}/`, { method: "POST", body });
  } catch (error) {
    if (await localNetworkRefused())
      throw new VelantoError("This page may not reach the signing service on this computer: " +
                             "allow local network access for it.", "permission");
    throw new VelantoError("The signing service cannot be reached over HTTPS: it is not running, " +
                           "or its certificate is not trusted on this computer.", "certificate");
  }
  const answer = await response.json();
  const decoded = {};
  for (const [key, value] of Object.entries(answer)) decoded[key] = fromBase64(value);
  return decoded;
}

/** A session with the service: the calls of one page. */
export class Session {
  /** @param {string} id @param {number} port @param {Record<string, string>} opened */
  constructor(id, port, opened) {
    this.id = id;
    this.port = port;
    this.serverVersion = opened.ServerVersion;
    this.libVersion = opened.LibVersion;
  }

  /**
   * Calls a component member; answers its "result" text.
   * @param {string} functionName
   * @param {Record<string, string|number>} [parameters]
   */
  async invoke(functionName, parameters = {}) {
    const answer = await call({ SessionId: this.id, FunctionName: functionName, ...parameters }, this.port);
    return answer.result ?? "";
  }

  /** The component's error code of the last member (0 success). */
  async errorCode() {
    return Number(await this.invoke("GetErrorCode"));
  }

  async #textOrThrow(functionName, parameters) {
    const text = await this.invoke(functionName, parameters);
    if (text === "") {
      const code = await this.errorCode();
      throw new VelantoError(`${functionName} failed with code ${code}`, "result", code);
    }
    return text;
  }

  async #zeroOrThrow(functionName, parameters) {
    const code = Number(await this.invoke(functionName, parameters));
    if (code !== 0) throw new VelantoError(`${functionName} failed with code ${code}`, "result", code);
  }

  /**
   * Signs text with a PKCS#12 file: Base64 CMS SignedData (SHA-256, the signer's certificate).
   * @param {string} pfxBase64 the PKCS#12 file in Base64
   * @param {string} password
   * @param {string} text signed as its UTF-8 bytes
   * @param {{detached?: boolean, keyUsage?: number}} [options]
   */
  pfxSign(pfxBase64, password, text, { detached = false, keyUsage = 0 } = {}) {
    return this.#textOrThrow("QvCAPI_PFXSign2", {
      sB64PFX: pfxBase64, strPasswd: password, bData: text, iFlags: detached ? 1 : 0, iKeyUsage: keyUsage,
    });
  }

  /**
   * Verifies a signature; throws a VelantoError (kind "result") when it does not verify.
   * @param {string} signature Base64 CMS SignedData
   * @param {string} [text] the signed text (needed for a detached signature)
   * @param {{subject?: string, keyUsage?: number, time?: number}} [options]
   * @returns {Promise<{signer: string, certificate: string}>}
   */
  async verify(signature, text = "", { subject = "", keyUsage = 0, time = 0 } = {}) {
    await this.#zeroOrThrow("QvCAPIVerify", {
      strSignature: signature, bData: text, strSubject: subject, flags: 0, iKeyUsage: keyUsage, nTime: time,
    });
    return {
      signer: await this.invoke("GetVerifyRtnSignerInfo"),
      certificate: await this.invoke("GetVerifyRtnCert"),
    };
  }

  /**
   * Encrypts text with a password (AES-256-GCM by default); Base64.
   * @param {string} password @param {string} text @param {number} [algorithm]
   */
  encrypt(password, text, algorithm = 0) {
    return this.#textOrThrow("QvCAPISymmetricEncrypt", { iAlgor: algorithm, strPasswd: password, bData: text });
  }

  /** @param {string} password @param {string} cipher @param {number} [algorithm] */
  decrypt(password, cipher, algorithm = 0) {
    return this.#textOrThrow("QvCAPISymmetricDecrypt", { iAlgor: algorithm, strPasswd: password, cipher });
  }

  /** Ends the session (its adapter copy is unloaded). */
  async release() {
    await call({ SessionId: this.id, FunctionName: "VelantoForceRelease" }, this.port);
  }
}

/**
 * Opens a session on the first port that answers.
 * @param {{pathId?: string, minServerVersion?: string, ports?: number[]}} [options]
 * @returns {Promise<Session>}
 */
export async function openSession({ pathId = ADAPTER_PATH_ID, minServerVersion = MIN_SERVER_VERSION,
                                    ports = PORTS } = {}) {
  let failure;
  for (const port of ports) {
    try {
      const opened = await call({ FunctionName: "VelantoEcho", PathID: pathId, minServerVersion }, port);
      if (opened.result !== "0")
        throw new VelantoError(`The service refused the session with code ${opened.result}`, "result",
                               Number(opened.result));
      return new Session(opened.SessionID, port, opened);
    } catch (error) {
      if (error instanceof VelantoError && error.kind !== "certificate") throw error;
      failure = error;
    }
  }
  throw failure;
}
