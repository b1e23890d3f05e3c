import { render } from 'preact';
import { App } from './app';
import { connect } from './bridge';
import './styles.css';

render(<App bridge={connect()} />, document.getElementById('app')!);
